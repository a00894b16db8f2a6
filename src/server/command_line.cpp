// Bare words are kept as one text for the switch rules, which split it as the original command
// line was split; the options of this platform are parsed here once.
#include "server/command_line.h"

#include <cstdlib>

#include "base/text_util.h"
#include "server/server.h"

namespace velmora {

// Upper-casing lets any letter case match, and each word must equal a switch exactly, so "nonet"
// sets nonet but "NONET=1" sets nothing. Unknown words and repeats change no flag.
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
        // Takes the argument after the option as its value and moves i past it, so the loop never
        // reads that value as an option. At the last argument it fails instead: args {"--port"}
        // gives "missing value after --port".
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = "missing value after " + a;
                return false;
            }
            *out = args[++i];
            return true;
        };
        // Help and version only set flags; parsing goes on, so "--help --bogus" still fails on the
        // unknown option.
        if (a == "--help" || a == "-h") {
            cl.help = true;
        } else if (a == "--version" || a == "-V") {
            cl.version = true;
        } else if (a == "--check") {
            cl.check = true;
        } else if (a == "--no-port-check") {
            cl.portCheck = false;
        } else if (a == "--headless") {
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
            // A value is rejected when it is empty, has characters after the number ("25x" leaves
            // end at 'x'), or lies outside 0 to 65535. A huge value saturates strtol at LONG_MAX
            // and fails the range test; "0" passes.
            long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                *error = "invalid port: " + text;
                return std::nullopt;
            }
            cl.port = static_cast<int>(port);
        } else if (a.rfind("--", 0) == 0) {
            // A mistyped option must not start a real server on port 25. Single-dash words stay
            // ignored words, as the gateway's tools may pass them; only -h and -V are taken.
            *error = "unknown option: " + a;
            return std::nullopt;
        } else {
            // Every other word lands here, single-dash ones such as "-x" included, joined by one
            // blank: args {"debug", "-x", "nonet"} give "debug -x nonet".
            if (!cl.switchText.empty()) cl.switchText += ' ';
            cl.switchText += a;
        }
    }
    // Returned with help or version set as well; acting on those flags is left to the caller.
    return cl;
}

std::string UsageText() {
    return "Usage: velmora-smtp [DEBUG] [KESTOVA] [NONET] [options]\n"
           "       velmora-smtp --check [options]\n"
           "       velmora-smtp -h|--help | -V|--version\n"
           "\n"
           "Inbound SMTP server of the Velmora mail gateway.\n"
           "\n"
           "Switch words (any letter case; other bare words are ignored):\n"
           "  DEBUG                  also write every window log line to SMTP.LOG\n"
           "  KESTOVA                the second edition\n"
           "  NONET                  the spool in the program folder\n"
           "\n"
           "Options:\n"
           "  --program-folder DIR   settings, logs and state (default: the executable's folder)\n"
           "  --port N               TCP port of the listener (default: 25)\n"
           "  --listen ADDR          IPv4 address to bind (default: 0.0.0.0)\n"
           "  --headless             no window; log lines on standard output\n"
           "  --registry FILE        registry values as an INI file\n"
           "  --windows-folder DIR   WIN.INI and the TAVELKIN.INI seed (default: /etc/velmora)\n"
           "  --run-folder DIR       local endpoints of the single-instance check\n"
           "  --dns-server ADDR:PORT DNS server for block list queries\n"
           "  --check                check the program folder, spool, settings and port, then "
           "exit\n"
           "  --no-port-check        with --check: leave the port out (e.g. as a user without\n"
           "                         the capability a port below 1024 needs)\n"
           "  -h, --help             this text\n"
           "  -V, --version          the version\n"
           "\n"
           "See velmora-smtp(8).\n";
}

std::string VersionText() {
    return std::string("velmora-smtp ") + kVersion + "\n";
}

}  // namespace velmora
