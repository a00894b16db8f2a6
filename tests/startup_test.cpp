// Start-up: edition, folders and paths, the transfer folder check, the settings file seed, the
// RRD paths, the single-instance hand-over, the order of the steps and the failure exits.
#include "server/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/config_readers.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Records each hook with a snapshot of what start-up has done by then.
class RecordingHooks : public StartupHooks {
  public:
    // The hooks keep a reference to the harness, so each call can snapshot the server's state at
    // that moment.
    explicit RecordingHooks(EngineHarness& h) : h_(h) {}

    // This is returned by HandOverToRunningCopy. When true, start-up ends as SecondCopy.
    bool otherCopyRunning = false;
    // This is the prefix of the hook call that throws. When empty, no hook throws.
    std::string failAt;  // the hook that throws
    std::vector<std::string> calls;

    // The tag passed in is the product tag, for example "Kestova-SMTP" under the KESTOVA switch.
    bool HandOverToRunningCopy(const std::string& tag) override {
        Note("handover " + tag);
        return otherCopyRunning;
    }
    void SetTitle(const std::string& title) override { Note("title " + title); }
    void ApplyWindowPlacement(const std::string& wpos) override { Note("placement " + wpos); }
    bool StartResolver() override {
        Note("resolver");
        return true;
    }
    void AddTrayIcon(const std::string& tip) override { Note("tray " + tip); }
    std::string tlsError;  // StartTls fails with it
    // The port is 0 when TlsPort is missing or not a valid port. An empty tlsError means success;
    // otherwise it becomes the start-up message.
    bool StartTls(const TlsKeys& keys, std::string* error) override {
        Note("tls " + keys.certificate + " " + keys.key + " " + std::to_string(keys.port));
        *error = tlsError;
        return tlsError.empty();
    }

  private:
    // Each entry has the server name, option flags, number of service codes and listen calls at
    // the time of the hook. The ordering tests read them.
    void Note(const std::string& call) {
        const Server& s = h_.server;
        calls.push_back(call + " | name=" + s.settings.ServerName +
                        " opts=" + std::to_string(s.smtp.OptionFlags) +
                        " codes=" + std::to_string(s.settings.ServiceCodes.size()) +
                        " listens=" + std::to_string(h_.sockets.listenCalls));
        // The empty check is needed because rfind("", 0) is 0 for every call. Without it, a
        // default failAt would throw on the first hook.
        if (call.rfind(failAt, 0) == 0 && !failAt.empty())
            throw std::runtime_error("window failure");
    }

    EngineHarness& h_;
};

class StartupTest : public ::testing::Test {
  protected:
    // A registry file is written only when text is given. Otherwise the input carries an empty
    // registry path.
    StartupResult Run(const std::string& switches = "", const std::string& registryText = "") {
        std::string registryFile;
        if (!registryText.empty()) registryFile = h.folder.write("registry.ini", registryText);
        // The input is the program folder, the Windows folder, the registry file and the switch
        // string, in that order.
        StartupInput input{h.folder.path(), h.folder.file("windows"), registryFile, switches};
        return RunStartup(h.server, input, hooks);
    }
    // This is the program folder with its trailing slash, the form the settings paths take.
    std::string P() const { return h.folder.path() + "/"; }

    EngineHarness h;
    // This member must come after h, because it is built from a reference to h.
    RecordingHooks hooks{h};
};

// The registry key header used by the AS_PATH and Workdir cases.
const std::string kUserKey = "[HKEY_CURRENT_USER\\SOFTWARE\\Tavelkin\\Velmora]\r\n";

// ---------------------------------------------------------------------------------------------
// BaseTransferDir

struct CheckCase {
    std::string value;
    bool passes;
    // folder is checked only when the value passes.
    std::string folder;
};

// The base is 65535. "/srv/gw" sums to 47+115+114+118+47+103+119 = 663, so its check number is
// 65535-663 = 64872. The empty folder needs 65535, and the byte 0xE4 counts as 228, giving 65307.
// A fractional part and text around the number still pass. A missing, non-numeric or too-large
// number fails.
TEST(BaseTransferDirTest, CheckNumberIsTheBaseMinusTheFolderBytes) {
    // "/srv/gw" adds up to 663.
    const std::vector<CheckCase> cases = {
        {"/srv/gw|64872", true, "/srv/gw"},
        {"/srv/gw|64873", false, ""},
        {"/srv/gw|64871", false, ""},
        {"/srv/gw|64872.4", true, "/srv/gw"},
        {"/srv/gw| 64872 checked", true, "/srv/gw"},
        {"/srv/gw|", false, ""},
        {"/srv/gw|abc", false, ""},
        {"/srv/gw", false, ""},
        {"|65535", true, ""},
        {"\xE4|65307", true, "\xE4"},  // character codes count unsigned
        {"a|b|65438", false, ""},      // only the text before the first bar is the folder
        {"/srv/gw|99999999999", false, ""},
    };
    for (const CheckCase& c : cases) {
        std::string folder;
        EXPECT_EQ(CheckBaseTransferDir(c.value, &folder), c.passes) << c.value;
        if (c.passes) {
            EXPECT_EQ(folder, c.folder) << c.value;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Folders and edition

struct FolderCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // "windows/..." is the Windows folder
    std::string registry;
    std::string switches;
    std::string spoolDir;  // "{P}" stands for the program folder with its slash
    std::string logFolder;
    std::string workFolder;
    std::string productTag;
};

// Only the first "{P}" is replaced. A pattern without it is returned unchanged.
std::string Expand(const std::string& pattern, const std::string& p) {
    const size_t at = pattern.find("{P}");
    return at == std::string::npos ? pattern : pattern.substr(0, at) + p + pattern.substr(at + 3);
}

TEST_F(StartupTest, FoldersAndEditionFromTheSettingsSources) {
    const std::string velmoraEmpty = "[COMMON]\r\nBaseTransferDir=\r\n";
    const std::string velmoraValid = "[COMMON]\r\nBaseTransferDir=/srv/gw|64872\r\n";
    const std::string asPath = kUserKey + "AS_PATH=/srv/as\r\n";
    // These cases set the rules. AS_PATH comes from the registry or from the [Velmora] section of
    // WIN.INI. The NONET switch ignores it, and so does any VELMORA.INI. A valid BaseTransferDir
    // moves the spool, except under NONET. MPT=1 or the KESTOVA switch, in any case, picks the
    // other tag. A LOGS.DIR file or folder becomes the log folder. Workdir falls back to WIN.INI
    // when the registry value is empty or expandable.
    const std::vector<FolderCase> cases = {
        {"no sources", {}, "", "", "{P}SPOOL.DIR/", "{P}", "{P}", "Velmora-SMTP"},
        {"AS_PATH", {}, asPath, "", "/srv/as/SPOOL.DIR/", "{P}", "{P}", "Velmora-SMTP"},
        {"AS_PATH from WIN.INI",
         {{"windows/WIN.INI", "[Velmora]\r\nAS_PATH=/srv/win\r\n"}},
         "",
         "",
         "/srv/win/SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"AS_PATH with NONET", {}, asPath, "nonet", "{P}SPOOL.DIR/", "{P}", "{P}", "Velmora-SMTP"},
        {"VELMORA.INI hides AS_PATH",
         {{"VELMORA.INI", velmoraEmpty}},
         asPath,
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"MPT",
         {{"VELMORA.INI", "[COMMON]\r\nMPT=1\r\nBaseTransferDir=\r\n"}},
         "",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "{P}",
         "Kestova-SMTP"},
        {"empty MPT",
         {{"VELMORA.INI", "[COMMON]\r\nMPT=\r\n"}},
         "",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"valid BaseTransferDir",
         {{"VELMORA.INI", velmoraValid}},
         "",
         "",
         "/srv/gw/SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"BaseTransferDir with its slash",
         {{"VELMORA.INI", "[COMMON]\r\nBaseTransferDir=/srv/gw/|64825\r\n"}},
         "",
         "",
         "/srv/gw/SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"valid BaseTransferDir with NONET",
         {{"VELMORA.INI", velmoraValid}},
         "",
         "NONET",
         "{P}SPOOL.DIR/",
         "{P}",
         "{P}",
         "Velmora-SMTP"},
        {"KESTOVA switch", {}, "", "Kestova", "{P}SPOOL.DIR/", "{P}", "{P}", "Kestova-SMTP"},
        {"LOGS.DIR folder",
         {{"LOGS.DIR/old.txt", "x"}},
         "",
         "",
         "{P}SPOOL.DIR/",
         "{P}LOGS.DIR/",
         "{P}",
         "Velmora-SMTP"},
        {"LOGS.DIR file",
         {{"LOGS.DIR", "x"}},
         "",
         "",
         "{P}SPOOL.DIR/",
         "{P}LOGS.DIR/",
         "{P}",
         "Velmora-SMTP"},
        {"Workdir",
         {},
         kUserKey + "Workdir=/var/gw/work\r\n",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "/var/gw/work/",
         "Velmora-SMTP"},
        {"Workdir with backslash",
         {},
         kUserKey + "Workdir=D:\\GW\\\r\n",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "D:\\GW\\",
         "Velmora-SMTP"},
        {"expandable Workdir",
         {{"windows/WIN.INI", "[Velmora]\r\nWorkdir=/win/work\r\n"}},
         kUserKey + "Workdir=expand:%GW%\\work\r\n",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "/win/work/",
         "Velmora-SMTP"},
        {"empty Workdir",
         {{"windows/WIN.INI", "[Velmora]\r\nWorkdir=/win/work\r\n"}},
         kUserKey + "Workdir=\r\n",
         "",
         "{P}SPOOL.DIR/",
         "{P}",
         "/win/work/",
         "Velmora-SMTP"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness e;
        for (const auto& [name, text] : c.files) e.folder.write(name, text);
        std::string registryFile;
        if (!c.registry.empty()) registryFile = e.folder.write("registry.ini", c.registry);
        StartupInput input{e.folder.path(), e.folder.file("windows"), registryFile, c.switches};
        // Each case uses its own harness's hooks, not the fixture's recorder.
        ASSERT_EQ(RunStartup(e.server, input, e.hooks).outcome, StartupOutcome::Running);
        const Settings& s = e.server.settings;
        const std::string p = e.folder.path() + "/";
        EXPECT_EQ(s.SpoolDir, Expand(c.spoolDir, p));
        EXPECT_EQ(s.LogFolder, Expand(c.logFolder, p));
        EXPECT_EQ(s.ProtocolLogFile, Expand(c.logFolder, p) + "SMTP.TXT");
        EXPECT_EQ(s.ErrorFile, Expand(c.logFolder, p) + "ERRORS.TXT");
        EXPECT_EQ(s.WorkFolder, Expand(c.workFolder, p));
        EXPECT_EQ(s.ProductTag, c.productTag);
        // The window title is the product tag.
        EXPECT_EQ(e.hooks.title, c.productTag);
        EXPECT_EQ(s.KestovaMode, c.productTag == "Kestova-SMTP");
    }
}

TEST_F(StartupTest, PathsInTheProgramFolderAndSwitches) {
    // The switches are separated by spaces and read without regard to case.
    ASSERT_EQ(Run("debug nonet").outcome, StartupOutcome::Running);
    const Settings& s = h.server.settings;
    EXPECT_EQ(s.ListFolder, P() + "LIST.DIR/");
    EXPECT_EQ(s.NpaFolder, P() + "NPA.DIR/");
    EXPECT_EQ(s.SpecialIpFile, P() + "SMTP_IP.TXT");
    EXPECT_EQ(s.RblCacheFile, P() + "SMTP.RBL");
    EXPECT_EQ(s.GreylistFile, P() + "SMTP.GRY");
    EXPECT_EQ(s.DebugLogFile, P() + "SMTP.LOG");
    // Without a BaseTransferDir, the transfer folder is the program folder.
    EXPECT_EQ(s.TransferFolder, P());
    EXPECT_EQ(s.RouterTitle, "Velmora-Router");
    EXPECT_TRUE(s.DebugMode);
    EXPECT_TRUE(s.NoNetMode);
    EXPECT_FALSE(s.KestovaMode);
    EXPECT_TRUE(s.ServiceCodes.empty());
    EXPECT_EQ(s.StartTime, h.clock.Now());
    EXPECT_EQ(s.ServerName, "mx.example.test");
    EXPECT_TRUE(h.server.WinsockReady);
}

struct ConfigErrorCase {
    std::string value;
    std::string switches;
};

// An invalid BaseTransferDir ends start-up before any hook and before the settings are read. It
// does so even under NONET, which otherwise ignores a valid value. It also ends start-up when the
// number is missing.
TEST_F(StartupTest, BadBaseTransferDirEndsStartUpBeforeAnythingElse) {
    const std::vector<ConfigErrorCase> cases = {
        {"/srv/gw|64873", ""},
        {"/srv/gw", ""},
        {"/srv/gw|64873", "NONET"},
        {"|", "kestova"},
    };
    for (const ConfigErrorCase& c : cases) {
        SCOPED_TRACE(c.value + " " + c.switches);
        EngineHarness e;
        RecordingHooks recorder(e);
        e.folder.write("VELMORA.INI", "[COMMON]\r\nBaseTransferDir=" + c.value + "\r\n");
        e.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        StartupInput input{e.folder.path(), e.folder.file("windows"), "", c.switches};
        const StartupResult result = RunStartup(e.server, input, recorder);
        EXPECT_EQ(result.outcome, StartupOutcome::ConfigError);
        EXPECT_EQ(result.message, "Gateway configuration error");
        // The detail names the file, section, key and raw value, so the operator can find the
        // entry.
        EXPECT_EQ(result.detail, e.folder.file("VELMORA.INI") +
                                     " [COMMON] BaseTransferDir=" + c.value +
                                     ": the number after '|' is not the folder's "
                                     "check number");
        EXPECT_EQ(result.title, "");
        EXPECT_TRUE(recorder.calls.empty());
        EXPECT_EQ(e.sockets.listenCalls, 0);
        EXPECT_EQ(e.server.smtp.OptionFlags, 0u);
        EXPECT_EQ(e.server.settings.ServerName, "");
    }
}

// The Windows folder's TAVELKIN.INI is copied to the program folder only when the program folder
// has none.
TEST_F(StartupTest, SettingsFileSeedIsCopiedOnceAndThenLeftAlone) {
    h.folder.write("windows/TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    ASSERT_EQ(Run().outcome, StartupOutcome::Running);
    EXPECT_EQ(h.folder.read("TAVELKIN.INI"), "[SMTP]\r\nOpts=96,5,-,\r\n");
    EXPECT_EQ(h.server.smtp.OptionFlags, 96u);

    // A later start reads the program folder's copy, whatever the Windows folder now holds.
    h.folder.write("windows/TAVELKIN.INI", "[SMTP]\r\nOpts=0,5,-,\r\n");
    // A second Server on the same clock, host, sockets and committer stands for a later start.
    Server again(h.clock, h.host, h.sockets, h.committer);
    StartupInput input{h.folder.path(), h.folder.file("windows"), "", ""};
    ASSERT_EQ(RunStartup(again, input, h.hooks).outcome, StartupOutcome::Running);
    EXPECT_EQ(h.folder.read("TAVELKIN.INI"), "[SMTP]\r\nOpts=96,5,-,\r\n");
    EXPECT_EQ(again.smtp.OptionFlags, 96u);
}

TEST_F(StartupTest, RrdProgramOnlyWhenToolAndDatabaseExist) {
    struct RrdCase {
        bool tool;
        bool database;
    };
    // The case with neither file is left out. The database path is set in every case; the tool
    // path only when both files exist.
    for (const RrdCase& c : std::vector<RrdCase>{{true, true}, {true, false}, {false, true}}) {
        SCOPED_TRACE(std::to_string(c.tool) + std::to_string(c.database));
        EngineHarness e;
        if (c.tool) e.folder.write("RRDTOOL.EXE", "");
        if (c.database) e.folder.write("SMTP.RRD", "");
        ASSERT_EQ(e.Start().outcome, StartupOutcome::Running);
        const std::string p = e.folder.path() + "/";
        EXPECT_EQ(e.server.settings.RrdProgram, c.tool && c.database ? p + "RRDTOOL.EXE" : "");
        EXPECT_EQ(e.server.settings.RrdDatabase, p + "SMTP.RRD");
    }
}

// Handover and title come before the settings are read, while the name is empty and opts is 0.
// Placement comes after they are read. The listener is opened and the ten service codes are filled
// before the resolver starts. The tray icon is last.
TEST_F(StartupTest, StepsRunInTheirOrder) {
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\nWPos=10,20,300,400,1\r\n");
    ASSERT_EQ(Run("KESTOVA").outcome, StartupOutcome::Running);
    const std::vector<std::string> expected = {
        "handover Kestova-SMTP | name= opts=0 codes=0 listens=0",
        "title Kestova-SMTP | name= opts=0 codes=0 listens=0",
        "placement 10,20,300,400,1 | name=mx.example.test opts=96 codes=0 listens=0",
        "resolver | name=mx.example.test opts=96 codes=10 listens=1",
        "tray Kestova-SMTP | name=mx.example.test opts=96 codes=10 listens=1",
    };
    EXPECT_EQ(hooks.calls, expected);
    EXPECT_EQ(h.server.settings.ServiceCodes,
              (std::vector<std::string>{"INMC", "IMNC", "TLX", "TELEX", "TXT", "TEXT", "DAT",
                                        "DATA", "DA8", "DAN"}));
}

TEST_F(StartupTest, TlsStartsBeforeTheListenerOrEndsTheStart) {
    struct Case {
        const char* name;
        std::string keys;
        std::string hookError;
        std::string call;     // the StartTls call, empty: none
        std::string failure;  // empty: the server runs
    };
    const std::string pair = "TlsCertificate=/etc/ssl/mx.pem\r\nTlsKey=/etc/ssl/mx.key\r\n";
    // A port above 65535 is passed as 0. TlsPort without a certificate makes no call and does not
    // stop the start. One file of the pair alone is a configuration error. So is a hook failure,
    // with the hook's own text.
    const Case cases[] = {
        {"no keys", "", "", "", ""},
        {"both", pair, "", "tls /etc/ssl/mx.pem /etc/ssl/mx.key 0", ""},
        {"both and a port", pair + "TlsPort=465\r\n", "", "tls /etc/ssl/mx.pem /etc/ssl/mx.key 465",
         ""},
        {"a port that is none", pair + "TlsPort=70000\r\n", "",
         "tls /etc/ssl/mx.pem /etc/ssl/mx.key 0", ""},
        {"a port without a certificate", "TlsPort=465\r\n", "", "", ""},
        {"certificate alone", "TlsCertificate=/etc/ssl/mx.pem\r\n", "", "",
         "TlsCertificate and TlsKey of TAVELKIN.INI [SMTP] go together; one is missing"},
        {"key alone", "TlsKey=/etc/ssl/mx.key\r\n", "", "",
         "TlsCertificate and TlsKey of TAVELKIN.INI [SMTP] go together; one is missing"},
        {"unusable pair", pair, "TlsKey /etc/ssl/mx.key does not match", "tls",
         "TlsKey /etc/ssl/mx.key does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness e;
        RecordingHooks recorder(e);
        recorder.tlsError = c.hookError;
        e.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n" + c.keys);
        StartupInput input{e.folder.path(), e.folder.file("windows"), "", ""};
        const StartupResult result = RunStartup(e.server, input, recorder);
        std::vector<std::string> tlsCalls;
        for (const std::string& call : recorder.calls)
            if (call.rfind("tls ", 0) == 0) tlsCalls.push_back(call);
        if (c.call.empty()) {
            EXPECT_TRUE(tlsCalls.empty());
        } else {
            ASSERT_EQ(tlsCalls.size(), 1u);
            // The settings are read by then, the listener not yet open.
            EXPECT_EQ(tlsCalls[0].rfind(c.call, 0), 0u) << tlsCalls[0];
            // By the StartTls call the options are read, but no service codes or listener exist
            // yet.
            EXPECT_NE(tlsCalls[0].find("opts=96 codes=0 listens=0"), std::string::npos);
        }
        if (c.failure.empty()) {
            EXPECT_EQ(result.outcome, StartupOutcome::Running);
            EXPECT_EQ(e.sockets.listenCalls, 1);
        } else {
            // In each failure case the listener is never opened.
            EXPECT_EQ(result.outcome, StartupOutcome::ConfigError);  // no restart mends it
            EXPECT_EQ(result.message, c.failure);
            EXPECT_EQ(e.sockets.listenCalls, 0);
        }
    }
}

TEST_F(StartupTest, NoPlacementWithoutWPos) {
    ASSERT_EQ(Run().outcome, StartupOutcome::Running);
    for (const std::string& call : hooks.calls)
        EXPECT_EQ(call.rfind("placement", 0), std::string::npos);
    // Without WPos only handover, title, resolver and tray are called.
    EXPECT_EQ(hooks.calls.size(), 4u);
}

TEST_F(StartupTest, SecondCopyHandsOverBeforeReadingAnyState) {
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\nStats=01.01.24 00:00,5\r\n");
    hooks.otherCopyRunning = true;
    const StartupResult result = Run();
    EXPECT_EQ(result.outcome, StartupOutcome::SecondCopy);
    // The hand-over comes first, and with a running copy it is the only hook called.
    EXPECT_EQ(hooks.calls,
              std::vector<std::string>{"handover Velmora-SMTP | name= opts=0 codes=0 listens=0"});
    // The Stats key is not read, so the counter stays 0. Nothing is logged or beeped and no
    // listener opens.
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 0);
    EXPECT_EQ(h.server.settings.ServerName, "");
    EXPECT_EQ(h.server.log.LogBoxText(), "");
    EXPECT_EQ(h.sockets.listenCalls, 0);
    EXPECT_EQ(h.host.beeps, 0);
}

// A crash leaves a slot's temporary spool file behind; its message was never acknowledged. Only
// the copy that holds the single instance removes it, never one that hands over.
TEST_F(StartupTest, TemporarySpoolFilesOfACrashAreRemovedByTheRunningCopyOnly) {
    for (const bool otherCopyRunning : {false, true}) {
        SCOPED_TRACE(otherCopyRunning ? "second copy" : "first copy");
        EngineHarness e;
        RecordingHooks copy(e);
        copy.otherCopyRunning = otherCopyRunning;
        // These files differ from the removed ones in extension or prefix, so start-up keeps them.
        const std::vector<std::string> kept = {"SPOOL.DIR/S0000001.IN", "SPOOL.DIR/VLSMTP3.TMP",
                                               "SPOOL.DIR/XVLSMTP3.$$$"};
        for (const std::string& name : kept) e.folder.write(name, "accepted or not ours");
        e.folder.write("SPOOL.DIR/VLSMTP3.$$$", "half a message");
        e.folder.write("SPOOL.DIR/VLSMTP31.$$$", "half a message");

        StartupInput input{e.folder.path(), e.folder.file("windows"), "", ""};
        EXPECT_EQ(RunStartup(e.server, input, copy).outcome,
                  otherCopyRunning ? StartupOutcome::SecondCopy : StartupOutcome::Running);
        // VLSMTP3.$$$ and VLSMTP31.$$$ stay only when this copy hands over.
        EXPECT_EQ(fs::exists(e.folder.file("SPOOL.DIR/VLSMTP3.$$$")), otherCopyRunning);
        EXPECT_EQ(fs::exists(e.folder.file("SPOOL.DIR/VLSMTP31.$$$")), otherCopyRunning);
        for (const std::string& name : kept) EXPECT_TRUE(fs::exists(e.folder.file(name))) << name;
    }
}

// Every file and folder below root, relative to it.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(entry.path(), root).string());
    return entries;
}

TEST_F(StartupTest, StartUpCreatesNoFolderAndOnlyTheSeedCopy) {
    // The transfer folder does not exist and must not appear.
    const std::string transfer = h.folder.file("transfer");
    // The check number is made from the folder's own bytes, the way CheckBaseTransferDir expects
    // it.
    int sum = 0;
    for (unsigned char ch : transfer) sum += ch;
    h.folder.write("VELMORA.INI", "[COMMON]\r\nBaseTransferDir=" + transfer + "|" +
                                      std::to_string(kTransferDirBase - sum) + "\r\n");
    h.folder.write("windows/TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    // A failed listen still leaves the outcome Running, and this test relies on that.
    h.sockets.listenSucceeds = false;
    std::set<std::string> before = Tree(h.folder.path());

    ASSERT_EQ(Run("DEBUG KESTOVA").outcome, StartupOutcome::Running);
    // The spool path points into the transfer folder, but the folder is not created.
    EXPECT_EQ(h.server.settings.SpoolDir, transfer + "/SPOOL.DIR/");
    // The copied settings file is the only new entry in the tree.
    before.insert("TAVELKIN.INI");
    EXPECT_EQ(Tree(h.folder.path()), before);
}

TEST_F(StartupTest, RunTimeErrorEndsStartUpWithABeep) {
    // Before the names are formed the message has no title.
    h.folder.write("windows/TAVELKIN.INI/unexpected", "a folder where a file belongs");
    StartupResult result = Run();
    EXPECT_EQ(result.outcome, StartupOutcome::Failed);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(result.title, "");
    EXPECT_EQ(h.host.beeps, 1);
    EXPECT_TRUE(hooks.calls.empty());

    EngineHarness e;
    RecordingHooks failing(e);
    // The throw from the title hook becomes a Failed outcome. Its message is the exception text,
    // the tag is already the title, there is one beep and no listen call.
    failing.failAt = "title";
    StartupInput input{e.folder.path(), e.folder.file("windows"), "", "kestova"};
    result = RunStartup(e.server, input, failing);
    EXPECT_EQ(result.outcome, StartupOutcome::Failed);
    EXPECT_EQ(result.message, "window failure");
    EXPECT_EQ(result.title, "Kestova-SMTP");
    EXPECT_EQ(e.host.beeps, 1);
    EXPECT_EQ(e.sockets.listenCalls, 0);
}

}  // namespace
}  // namespace velmora
