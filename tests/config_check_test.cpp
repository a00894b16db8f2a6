// --check on a table of broken program folders: each problem is named once, with whether the
// server could run with it; a healthy folder has no findings.
#include "server/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace velmora {
namespace {

// "folder|check" as the gateway's configuration program writes it.
std::string TransferDirValue(const std::string& folder) {
    // The check number is kTransferDirBase minus the sum of the path's bytes, each read as
    // unsigned. For the folder "ab" it is kTransferDirBase - 97 - 98 = kTransferDirBase - 195. A
    // long path can make it negative, and to_string then writes the minus sign.
    int check = kTransferDirBase;
    for (unsigned char c : folder) check -= c;
    return folder + "|" + std::to_string(check);
}

// fatal says whether the finding ends start-up. part only has to occur somewhere in the finding's
// text, so the wording around it may change.
struct Expected {
    bool fatal;
    std::string part;  // a piece of the finding's text
};

// Each case starts from MakeHealthy, and breakIt then damages that folder. findings lists the
// expected results in the order CheckConfiguration returns them. switches is passed as the switch
// text, and runFolder is relative to the temporary folder.
struct FolderCase {
    std::string name;
    std::function<void(TempFolder&)> breakIt;
    std::vector<Expected> findings;
    std::string switches = "";
    bool needsNonRoot = false;      // root may write anywhere, so access() cannot refuse it
    std::string runFolder = "run";  // in the temporary folder
};

// A folder start-up would be happy with.
void MakeHealthy(const TempFolder& f) {
    // Writing SPOOL.DIR/.keep is what makes the spool folder exist. The "healthy" case shows these
    // four entries alone give no findings.
    f.write("program/GATEWAY.INI", "[Start]\r\nDomain=example.test\r\n");
    f.write("program/SPOOL.DIR/.keep", "");
    f.write("program/GATEWAY.DAT", "");
    f.write("program/GATEWAY.IDX", "");
}

// The windows folder and registry.ini do not exist unless a case writes them. Cases without them
// show that their absence gives no finding.
StartupInput InputIn(const TempFolder& f, const std::string& switches) {
    return {f.file("program"), f.file("windows"), f.file("registry.ini"), switches};
}

TEST(ConfigCheckTest, BrokenFoldersAreNamedOneFindingEach) {
    // The section header a registry file must contain for Workdir to be found under it.
    const std::string kRegistryKey = "[HKEY_CURRENT_USER\\SOFTWARE\\Tavelkin\\Velmora]\r\n";
    const std::vector<FolderCase> cases = {
        {"healthy", [](TempFolder&) {}, {}},
        {"program folder missing",
         [](TempFolder& f) { std::filesystem::remove_all(f.file("program")); },
         {{true, "program: No such file or directory"}}},
        {"program folder is a file",
         [](TempFolder& f) {
             std::filesystem::remove_all(f.file("program"));
             f.write("program", "x");
         },
         {{true, "not a folder"}}},
        {"no spool folder",
         [](TempFolder& f) { std::filesystem::remove_all(f.file("program/SPOOL.DIR")); },
         {{true, "program/SPOOL.DIR: No such file or directory"}}},
        {"spool folder is a file",
         [](TempFolder& f) {
             std::filesystem::remove_all(f.file("program/SPOOL.DIR"));
             f.write("program/SPOOL.DIR", "");
         },
         {{true, "SPOOL.DIR is not a folder"}}},
        {"transfer folder check fails",
         [](TempFolder& f) {
             // The number after '|' does not match the folder, and the expected finding says this
             // stops start-up.
             f.write("program/VELMORA.INI", "[COMMON]\r\nBaseTransferDir=/srv/gw|12\r\n");
         },
         {{true,
           "BaseTransferDir=/srv/gw|12: the number after '|' is not the folder's check "
           "number: start-up ends with \"Gateway configuration error\""}}},
        {"transfer folder without a spool",
         [](TempFolder& f) {
             f.write("transfer/.keep", "");
             // A correct check number moves the spool to the transfer folder, which has no
             // SPOOL.DIR, so the spool is reported missing there.
             f.write("program/VELMORA.INI", "[COMMON]\r\nBaseTransferDir=" +
                                                TransferDirValue(f.file("transfer")) + "\r\n");
         },
         {{true, "transfer/SPOOL.DIR: No such file or directory"}}},
        {"NONET keeps the spool in the program folder",
         [](TempFolder& f) {
             // The same valid transfer folder without a spool gives nothing with "nonet", because
             // the spool is then looked for in the program folder.
             f.write("program/VELMORA.INI", "[COMMON]\r\nBaseTransferDir=" +
                                                TransferDirValue(f.file("transfer")) + "\r\n");
         },
         {},
         "nonet"},
        {"no GATEWAY.INI",
         [](TempFolder& f) { std::filesystem::remove(f.file("program/GATEWAY.INI")); },
         {{false, "GATEWAY.INI missing"}}},
        {"no domain",
         [](TempFolder& f) { f.write("program/GATEWAY.INI", "[Start]\r\nSMSDomain=mx\r\n"); },
         {{false, "[Start] Domain is empty"}}},
        {"no user directory",
         [](TempFolder& f) {
             std::filesystem::remove(f.file("program/GATEWAY.DAT"));
             // The missing user-directory files are only a warning. GATEWAY.DAT being a folder, in
             // the case below, is fatal.
             std::filesystem::remove(f.file("program/GATEWAY.IDX"));
         },
         {{false, "GATEWAY.DAT missing"}}},
        {"second edition looks for GATEWAY.IND",
         [](TempFolder& f) { f.write("program/VELMORA.INI", "[COMMON]\r\nMPT=1\r\n"); },
         {{false, "GATEWAY.IND missing"}}},
        {"KESTOVA looks for GATEWAY.IND",
         [](TempFolder&) {},
         {{false, "GATEWAY.IND missing"}},
         "Kestova"},
        {"directory file is a folder",
         [](TempFolder& f) {
             std::filesystem::remove(f.file("program/GATEWAY.DAT"));
             f.write("program/GATEWAY.DAT/x", "");
         },
         {{true, "GATEWAY.DAT: not a file"}}},
        {"work folder from the registry",
         [kRegistryKey](TempFolder& f) {
             f.write("work/.keep", "");
             // A work folder named in the registry file is only a warning, and its text names the
             // folder with a trailing slash.
             f.write("registry.ini", kRegistryKey + "Workdir=" + f.file("work") + "\r\n");
         },
         {{false, "work/: every recipient in a local domain is accepted"}}},
        {"TLS pair",
         [](TempFolder& f) {
             // No finding even though /c.pem and /k.pem do not exist, so the check does not open
             // the certificate files.
             f.write("program/TAVELKIN.INI",
                     "[SMTP]\r\nTlsCertificate=/c.pem\r\nTlsKey=/k.pem\r\nTlsPort=465\r\n");
         },
         {}},
        {"TLS certificate without its key",
         [](TempFolder& f) {
             f.write("program/TAVELKIN.INI", "[SMTP]\r\nTlsCertificate=/c.pem\r\n");
         },
         {{true, "TlsCertificate and TlsKey go together; one is missing: start-up ends"}}},
        {"TLS key without its certificate, in the seed",
         [](TempFolder& f) { f.write("windows/TAVELKIN.INI", "[SMTP]\r\nTlsKey=/k.pem\r\n"); },
         {{true, "TlsCertificate and TlsKey go together"}}},
        {"TLS port that is no port",
         [](TempFolder& f) {
             f.write("program/TAVELKIN.INI",
                     "[SMTP]\r\nTlsCertificate=/c.pem\r\nTlsKey=/k.pem\r\nTlsPort=smtps\r\n");
         },
         {{false, "TlsPort=smtps is not a port from 1 to 65535"}}},
        {"TLS port without a certificate",
         [](TempFolder& f) { f.write("program/TAVELKIN.INI", "[SMTP]\r\nTlsPort=465\r\n"); },
         {{false, "TlsPort=465 without TlsCertificate and TlsKey"}}},
        {"proxies and metrics endpoint",
         [](TempFolder& f) {
             // ProxyFrom accepts a single address, a prefix, a '-'-led address and a range.
             // MetricsListen takes an IPv4 address and a port. All of these pass without a
             // finding.
             f.write(
                 "program/TAVELKIN.INI",
                 "[SMTP]\r\nProxyFrom=10.0.0.5 192.0.2.0/24 -192.0.2.9 198.51.100.1-198.51.100.9"
                 "\r\nMetricsListen=127.0.0.1:9325\r\n");
         },
         {}},
        {"proxy entries that list nobody",
         [](TempFolder& f) {
             f.write("program/TAVELKIN.INI",
                     "[SMTP]\r\nProxyFrom=10.0.0.5 lb1.example 10.0.0.0/33 10.0.0.9-\r\n");
         },
         {{false, "ProxyFrom: lb1.example is no address, range or prefix"},
          {false, "ProxyFrom: 10.0.0.0/33 is no address"},
          {false, "ProxyFrom: 10.0.0.9- is no address"}}},
        {"metrics endpoint without a port",
         [](TempFolder& f) {
             f.write("program/TAVELKIN.INI", "[SMTP]\r\nMetricsListen=localhost:metrics\r\n");
         },
         {{false, "MetricsListen=localhost:metrics is not an IPv4 address and a port"}}},
        {"tuning figures the server sets aside",
         [](TempFolder& f) {
             // Four of the six values warn and each names the value used instead. StressLinger=0
             // and StressCommands=12 give no finding, so they are accepted.
             f.write("program/TAVELKIN.INI",
                     "[SMTP]\r\nSpoolSync=fast\r\nStressDeadline=0\r\nStressDataRate=1k\r\n"
                     "StressLinger=0\r\nStressReserve=31\r\nStressCommands=12\r\n");
         },
         {{false, "SpoolSync=fast is not group, file or filesystem: group is used"},
          {false, "StressDeadline=0 is not a whole number in its range: 10 is used"},
          {false, "StressDataRate=1k is not a whole number in its range: 500 is used"},
          {false, "StressReserve=31 is not a whole number in its range: 30 is used"}}},
        {"tuning figures in use",
         [](TempFolder& f) {
             // Mixed-case "FileSystem" and these values all pass.
             f.write("program/TAVELKIN.INI",
                     "[SMTP]\r\nSpoolSync=FileSystem\r\nStressMode=off\r\nStressLinger=0\r\n"
                     "StressConnections=0\r\nStressReserve=30\r\nStressSessionAge=600\r\n");
         },
         {}},
        {"unwritable spool folder",
         [](TempFolder& f) { ::chmod(f.file("program/SPOOL.DIR").c_str(), 0555); },
         {{true, "SPOOL.DIR: Permission denied"}},
         "",
         true},
        {"seed cannot be copied into a read-only program folder",
         [](TempFolder& f) {
             // A read-only program folder gives two findings in this order: a warning that
             // settings cannot be saved, then a fatal one that the seed cannot be copied.
             f.write("windows/TAVELKIN.INI", "[SMTP]\r\n");
             ::chmod(f.file("program").c_str(), 0555);
         },
         {{false, "cannot be saved"}, {true, "TAVELKIN.INI cannot be copied"}},
         "",
         true},
        // The run folder is judged as start-up judges it (the full table is start-up's test).
        {"run folder others can write to",
         [](TempFolder& f) {
             // chmod sets 0777 exactly, whatever the umask, so the folder really is writable by
             // others.
             f.write("run/.keep", "");
             ::chmod(f.file("run").c_str(), 0777);
         },
         {{true, "/run is writable by other users (mode 0777): start-up ends"}}},
        {"run folder is a link to nothing",
         [](TempFolder& f) { ASSERT_EQ(::symlink("gone", f.file("run").c_str()), 0); },
         {{true, "/run: No such file or directory: start-up ends"}}},
        {"run folder this user cannot make",
         [](TempFolder& f) {
             // The parent folder is 0555 and runFolder is "locked/run", which does not exist. A
             // run folder that cannot be made is only a warning.
             f.write("locked/.keep", "");
             ::chmod(f.file("locked").c_str(), 0555);
         },
         {{false, "/locked/run is missing and this user cannot make it (Permission denied)"}},
         "",
         true,
         "locked/run"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Root skips cases whose problem is a refused access() check.
        if (c.needsNonRoot && ::geteuid() == 0) continue;
        // A fresh folder for each case, so no damage carries over.
        TempFolder folder;
        MakeHealthy(folder);
        c.breakIt(folder);
        // Rights are restored straight after the call, before any ASSERT can leave. That lets the
        // temporary folder be removed. chmod on a path a case never made simply fails.
        const std::vector<CheckFinding> found =
            CheckConfiguration(InputIn(folder, c.switches), folder.file(c.runFolder), true);
        ::chmod(folder.file("program").c_str(), 0755);
        ::chmod(folder.file("locked").c_str(), 0755);
        ::chmod(folder.file("program/SPOOL.DIR").c_str(), 0755);
        // Collects every finding, marked fatal or warning, so a failure shows the full result.
        std::string all;
        for (const CheckFinding& f : found)
            all += (f.fatal ? "fatal: " : "warning: ") + f.text + "\n";
        // The counts must match exactly, so an extra finding fails. The findings are then compared
        // pairwise in order.
        ASSERT_EQ(found.size(), c.findings.size()) << all;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].fatal, c.findings[i].fatal) << all;
            EXPECT_NE(found[i].text.find(c.findings[i].part), std::string::npos) << all;
        }
    }
}

// With only the seed present, its values are used. Once program/TAVELKIN.INI exists, its values
// win, trimmed of blanks, and its TlsPort is read as a number.
TEST(ConfigCheckTest, TlsKeysComeFromTheFileTheStartWouldRead) {
    TempFolder folder;
    MakeHealthy(folder);
    folder.write("windows/TAVELKIN.INI",
                 "[SMTP]\r\nTlsCertificate=/seed.pem\r\nTlsKey=/seed.key\r\n");
    TlsKeys keys = TlsKeysToCheck(InputIn(folder, ""));
    EXPECT_EQ(keys.certificate, "/seed.pem");
    EXPECT_EQ(keys.key, "/seed.key");
    folder.write("program/TAVELKIN.INI",
                 "[SMTP]\r\nTlsCertificate= /own.pem \r\nTlsKey=/own.key\r\nTlsPort=465\r\n");
    keys = TlsKeysToCheck(InputIn(folder, ""));
    EXPECT_EQ(keys.certificate, "/own.pem");
    EXPECT_EQ(keys.key, "/own.key");
    EXPECT_EQ(keys.port, 465);
}

// The path is given with a trailing slash but named without it. The operating-system error and the
// consequence follow it. An existing folder gives an empty string.
TEST(ConfigCheckTest, SpoolFolderProblemSaysWhy) {
    TempFolder folder;
    EXPECT_EQ(SpoolFolderProblem(folder.file("SPOOL.DIR/")),
              "SPOOL.DIR " + folder.file("SPOOL.DIR") +
                  ": No such file or directory: no message can be accepted");
    folder.write("SPOOL.DIR/.keep", "");
    EXPECT_EQ(SpoolFolderProblem(folder.file("SPOOL.DIR/")), "");
}

}  // namespace
}  // namespace velmora
