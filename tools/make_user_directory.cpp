// Builds the gateway's user directory (GATEWAY.DAT with GATEWAY.IDX and GATEWAY.IND) from a
// readable description; see docs/user-directory.md.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory_writer.h"
#include "base/config_readers.h"
#include "base/settings.h"

namespace {

// The name it was called by: make_user_directory in the build, velmora-make-user-directory
// installed.
std::string program = "make_user_directory";

std::string Usage() {
    return "usage: " + program +
           " [--key N] [--program-folder DIR] [--idx] [--ind] DESCRIPTION OUTPUT_FOLDER\n"
           "  Writes OUTPUT_FOLDER/GATEWAY.DAT and its index files (both unless --idx or --ind).\n"
           "  The password key is --key N (128 to 255, decimal or 0x hex), else PasswordKey in\n"
           "  [COMMON] of DIR/VELMORA.INI, else the default 0xA5.\n";
}

// Prints the message to stderr with the program name in front and returns exit status 1, so
// callers can write return Fail(...).
int Fail(const std::string& message) {
    std::cerr << program << ": " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    // Takes the program name from argv[0] when it is non-empty. If argv[0] has no '/', rfind gives
    // npos and npos + 1 wraps to 0, so the whole string is kept; "/usr/bin/x" becomes "x".
    if (argc > 0 && argv[0][0] != '\0') {
        program = argv[0];
        program = program.substr(program.rfind('/') + 1);
    }
    std::string keyText;
    std::string programFolder;
    bool withIdx = false;
    bool withInd = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option takes the next argument. When --key or --program-folder comes last, it
        // falls through to the unknown-option branch below and fails.
        if ((arg == "--key" || arg == "--program-folder") && i + 1 < argc) {
            (arg == "--key" ? keyText : programFolder) = argv[++i];
        } else if (arg == "--idx") {
            withIdx = true;
        } else if (arg == "--ind") {
            withInd = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << Usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << Usage();
            return Fail("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        std::cerr << Usage();
        return 1;
    }
    // Giving neither --idx nor --ind means both index files are written.
    if (!withIdx && !withInd) withIdx = withInd = true;

    // An explicit --key wins, then the program folder's setting, then the default. A malformed
    // --key is an error, not a fallback.
    uint8_t key = DefaultPasswordKey;
    if (!keyText.empty()) {
        const std::optional<uint8_t> given = TryParsePasswordKey(keyText);
        if (!given) return Fail("the key must be 128 to 255, decimal or 0x hex: " + keyText);
        key = *given;
    } else if (!programFolder.empty()) {
        Settings settings;
        settings.ProgramFolder = programFolder;
        // Trailing slashes are stripped but a bare "/" is kept, so "dir//" becomes "dir".
        while (settings.ProgramFolder.size() > 1 && settings.ProgramFolder.back() == '/')
            settings.ProgramFolder.pop_back();
        key = ReadPasswordKey(settings);
    }

    // The description is read whole and in binary mode, so the parser gets its bytes unchanged.
    std::ifstream in(positional[0], std::ios::binary);
    if (!in) return Fail("cannot read " + positional[0]);
    std::stringstream text;
    text << in.rdbuf();

    std::string error;
    std::optional<std::vector<DirectoryUser>> users = ParseUserDescription(text.str(), &error);
    if (!users) return Fail(positional[0] + ": " + error);
    std::optional<UserDirectoryFiles> files = BuildUserDirectory(*users, key, &error);
    if (!files) return Fail(error);
    // The output folder gets a trailing slash so file names can be appended to it.
    if (!WriteUserDirectory(EnsureTrailingSlash(positional[1]), *files, withIdx, withInd, &error))
        return Fail(error);
    std::cout << "wrote " << users->size() << " users to " << EnsureTrailingSlash(positional[1])
              << "GATEWAY.DAT\n";
    return 0;
}
