// Bare words are kept as one text for the switch rules, which split it as the original command
// line was split; the options of this platform are parsed here once.
#include "server/command_line.h"

#include <cstdlib>

#include "base/text_util.h"

namespace velmora {

Switches ParseSwitches(const std::string& switchText) {
    Switches sw;
    for (const std::string& word : SplitList(ToUpperAnsi(switchText), " ", 32)) {
        if (word == "DEBUG") sw.debug = true;
        if (word == "KESTOVA") sw.kestova = true;
        if (word == "NONET") sw.nonet = true;
    }
    return sw;
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = "missing value after " + a;
                return false;
            }
            *out = args[++i];
            return true;
        };
        if (a == "--headless") {
            cl.headless = true;
        } else if (a == "--program-folder") {
            if (!value(&cl.programFolder)) return std::nullopt;
        } else if (a == "--listen") {
            if (!value(&cl.listenAddress)) return std::nullopt;
        } else if (a == "--registry") {
            if (!value(&cl.registryFile)) return std::nullopt;
        } else if (a == "--windows-folder") {
            if (!value(&cl.windowsFolder)) return std::nullopt;
        } else if (a == "--run-folder") {
            if (!value(&cl.runFolder)) return std::nullopt;
        } else if (a == "--dns-server") {
            if (!value(&cl.dnsServer)) return std::nullopt;
        } else if (a == "--port") {
            std::string text;
            if (!value(&text)) return std::nullopt;
            char* end = nullptr;
            long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                *error = "invalid port: " + text;
                return std::nullopt;
            }
            cl.port = static_cast<int>(port);
        } else if (a.rfind("--", 0) == 0) {
            *error = "unknown option: " + a;
            return std::nullopt;
        } else {
            if (!cl.switchText.empty()) cl.switchText += ' ';
            cl.switchText += a;
        }
    }
    return cl;
}

}  // namespace velmora
