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
    bool help = false;      // --help, -h
    bool version = false;   // --version, -V
    bool check = false;     // --check: validate instead of running
    bool portCheck = true;  // --no-port-check turns the port probe of --check off
};

struct Switches {
    bool debug = false;
    bool kestova = false;
    bool nonet = false;
};

// The argument text upper-cased and split at single blanks into 32 words; whole words count.
Switches ParseSwitches(const std::string& switchText);

// Parses the arguments after the program name; nullopt with a message on a malformed option or
// an unknown one (any word starting with '-' that is not an option).
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                            std::string* error);

// The text --help prints.
std::string UsageText();
// The text --version prints, as the manual page names the program.
std::string VersionText();

}  // namespace velmora
