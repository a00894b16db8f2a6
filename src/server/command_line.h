// The program's command line: the switch words and the options of this platform.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct CommandLine {
    std::string switchText;  // bare words joined by blanks, as the switch rules read them
    std::string programFolder;
    int port = 25;
    std::string listenAddress = "0.0.0.0";
    bool headless = false;
    std::string registryFile;
    std::string windowsFolder;
    std::string runFolder;
    std::string dnsServer;
};

struct Switches {
    bool debug = false;
    bool kestova = false;
    bool nonet = false;
};

// The argument text upper-cased and split at single blanks into 32 words; whole words count.
Switches ParseSwitches(const std::string& switchText);

// Parses the arguments after the program name; nullopt with a message on a malformed option.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error);

}  // namespace velmora
