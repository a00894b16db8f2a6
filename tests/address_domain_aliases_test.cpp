// Local domains and the alias tables of both editions, written as settings files in a temporary
// folder: which table answers, how subject, sender and header texts are folded, and where long
// values and key lists are cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "address/domain_aliases.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Keeps the text of each logged line and drops outcomes.
class NullLog : public LogSink {
  public:
    void LogLine(int, const std::string& text) override { lines.push_back(text); }
    void LogOutcome(int, const std::string&) override {}
    std::vector<std::string> lines;
};

// Each test gets a fresh temporary folder. GATEWAY.INI and PELLICK.INI are written at its root,
// and the subscription files go under LIST.DIR.
class DomainAliasesTest : public ::testing::Test {
  protected:
    DomainAliasesTest() {
        settings.ProgramFolder = tmp.path();
        settings.WorkFolder = tmp.path() + "/";
        settings.ListFolder = tmp.path() + "/LIST.DIR/";
        settings.ServerName = "mx.example.test";
        settings.MainDomain = "example.test";
    }
    // Env() is built anew for each check, so settings changed in the middle of a test reach the
    // next call.
    AddressEnv Env() { return {settings, log, 5242880}; }

    TempFolder tmp;
    Settings settings;
    NullLog log;
};

TEST_F(DomainAliasesTest, CheckLocalDomainKnowsTheServerAndTheDomainsTable) {
    // With no table at all, the server name still counts as local and is compared without regard
    // to case.
    EXPECT_EQ(CheckLocalDomain(Env(), "MX.Example.TEST"), LocalDomain);  // no GATEWAY.INI at all
    EXPECT_EQ(CheckLocalDomain(Env(), "example.test"), LocalDomain);
    EXPECT_EQ(CheckLocalDomain(Env(), "host.dom"), OutsideDomain);

    tmp.write("GATEWAY.INI",
              "[Domains]\r\nhost.dom=S\r\nplain.dom=\r\nother.dom=abc\r\nsmall.dom=xs\r\n");
    // An S value in either case ("S", "xs") marks LocalDomainS, while an empty value or "abc"
    // gives plain LocalDomain. A subdomain of a listed domain is outside, and so is an empty
    // domain.
    const std::vector<std::pair<std::string, DomainKind>> cases = {
        {"host.dom", LocalDomainS},       {"HOST.DOM", LocalDomainS},
        {"mail.host.dom", OutsideDomain}, {"plain.dom", LocalDomain},
        {"other.dom", LocalDomain},       {"small.dom", LocalDomainS},
        {"unknown.dom", OutsideDomain},   {"", OutsideDomain},
    };
    for (const auto& [domain, kind] : cases)
        EXPECT_EQ(CheckLocalDomain(Env(), domain), kind) << domain;

    // With MainDomain empty, an empty domain still must not count as local.
    settings.MainDomain.clear();
    EXPECT_EQ(CheckLocalDomain(Env(), ""), OutsideDomain);
}

TEST_F(DomainAliasesTest, FirstEditionTakesTheFirstToAliasKeyInTheAddress) {
    tmp.write("GATEWAY.INI",
              "[ToAlias]\r\nsales=NOSPAM\r\nales=REJECT\r\njack=jack\r\nfax=C:\\FAX\r\n");
    // Keys match anywhere in the address, without regard to case, and the earlier key wins:
    // "Sales.Team" contains both "sales" and "ales" and takes NOSPAM. Values come back verbatim,
    // backslashes included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sales.Team@outside.example", "NOSPAM"},
        {"pales@outside.example", "REJECT"},
        {"to-jack@example.test", "jack"},
        {"fax@example.test", "C:\\FAX"},
        {"nobody@example.test", ""},
    };
    for (const auto& [address, alias] : cases)
        EXPECT_EQ(ResolveToAlias(Env(), address), alias) << address;
}

// Each subscription line is a name, a field and the address with ",15"; the first line is the
// file's header.
class SecondEditionAliasTest : public DomainAliasesTest {
  protected:
    SecondEditionAliasTest() {
        settings.KestovaMode = true;
        tmp.write("LIST.DIR/ACC.SUB", "SF\r\nBOB x user@host.dom,15\r\nSUE x sue@my.dom,15\r\n");
    }
};

TEST_F(SecondEditionAliasTest, MapsSubscribedAddressesOntoSubAddresses) {
    tmp.write("PELLICK.INI",
              "[MainDomains]\r\nhost.dom=\r\nmy.dom=\r\n[Domains]\r\n@host.dom=ACC\r\n"
              "@split.host.dom=ACC,ACD\r\n[Single]\r\nsue@my.dom=acc\r\n");
    // An address is looked up in the account's .SUB file and becomes name.account@ServerName. The
    // account keeps its spelling from the value ("acc" from [Single]), while the address itself is
    // matched without regard to case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"user@host.dom", "BOB.ACC@mx.example.test"},
        {"USER@HOST.DOM", "BOB.ACC@mx.example.test"},
        {"sue@my.dom", "SUE.acc@mx.example.test"},
        {"other@host.dom", ""},       // no subscription line
        {"user@split.host.dom", ""},  // a list of accounts
        {"user@unserved.dom", ""},    // not in [MainDomains]
        {"user", ""},
    };
    for (const auto& [address, alias] : cases)
        EXPECT_EQ(ResolveToAlias(Env(), address), alias) << address;
}

TEST_F(SecondEditionAliasTest, MainDomainsMatchTheEndOfTheDomainWithoutLabelBoundary) {
    tmp.write("LIST.DIR/ACC.SUB", "SF\r\nBOB x user@myhost.dom,15\r\n");
    tmp.write("PELLICK.INI", "[MainDomains]\r\nhost.dom=\r\n[Domains]\r\n@myhost.dom=ACC\r\n");
    // "host.dom" in [MainDomains] serves "myhost.dom" by plain suffix.
    EXPECT_EQ(ResolveToAlias(Env(), "user@myhost.dom"), "BOB.ACC@mx.example.test");
}

TEST_F(SecondEditionAliasTest, LocalDomainsHaveNoAlias) {
    tmp.write("LIST.DIR/ACC.SUB", "SF\r\nBOB x user@example.test,15\r\n");
    tmp.write("PELLICK.INI",
              "[MainDomains]\r\nexample.test=\r\n[Domains]\r\n@example.test=ACC\r\n");
    // A domain that is local by MainDomain gets no alias even when both tables list it.
    EXPECT_EQ(ResolveToAlias(Env(), "user@example.test"), "");
}

TEST_F(DomainAliasesTest, MatchAliasTableFoldsTextAndKeysByKind) {
    tmp.write("GATEWAY.INI",
              "[SubjectAlias]\r\nFREE M0NEY=SPAM\r\nwin big=whatever\r\ninvoice=NOSPAM\r\n"
              "[FromAlias]\r\nbulk.example=C:\\MAIL\r\nbulk=spam\r\nfriend.example=c:\\in\r\n"
              "money=null\r\n"
              "[HeaderAlias]\r\nX-Mailer: Bulk=NULL\r\nX-Tag=other\r\nX-Tag: ok=NoSpam\r\n");
    struct Case {
        AliasTableKind kind;
        std::string text;
        AliasVerdict verdict;
    };
    // Subjects are folded for look-alikes ("M0NEY", "1nv0ice"), and a later decision word
    // overrides an earlier match or path: "win big" gives nothing and "invoice" decides. A path
    // alone counts as exempt. Senders fold only case, and header keys match the start of the
    // header text without regard to case.
    const std::vector<Case> cases = {
        {SubjectTable, "free money!!", SpamVerdict},
        {SubjectTable, "Win Big, then an invoice", ExemptVerdict},
        {SubjectTable, "your 1nv0ice", ExemptVerdict},
        {SubjectTable, "hello", NoVerdict},
        {SubjectTable, "", NoVerdict},
        {FromTable, "news@bulk.example", SpamVerdict},  // a later decision word overrides a path
        {FromTable, "me@friend.example", ExemptVerdict},
        {FromTable, "m0ney@x.example", NoVerdict},  // no look-alike folding for addresses
        {FromTable, "MONEY@x.example", DiscardVerdict},
        {FromTable, "user@host.local", NoVerdict},
        {HeaderTable, "x-mailer: bulkmailer 1.0", DiscardVerdict},
        {HeaderTable, "X-Tag: ok", ExemptVerdict},
        {HeaderTable, "Subject: hi", NoVerdict},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchAliasTable(Env(), c.kind, c.text), c.verdict) << c.kind << " " << c.text;
}

TEST_F(DomainAliasesTest, SubjectKeyThatFoldsToNothingMatchesEveryFoldedSubject) {
    // "-----" folds to an empty key, which matches any subject whose fold is non-empty; "..."
    // folds to nothing and matches no key.
    tmp.write("GATEWAY.INI", "[SubjectAlias]\r\n-----=NULL\r\n");
    EXPECT_EQ(MatchAliasTable(Env(), SubjectTable, "anything"), DiscardVerdict);
    EXPECT_EQ(MatchAliasTable(Env(), SubjectTable, "!!"), DiscardVerdict);  // folds to II
    EXPECT_EQ(MatchAliasTable(Env(), SubjectTable, "..."), NoVerdict);
}

TEST_F(DomainAliasesTest, SecondEditionRefusesLocalSendersWithoutATable) {
    // Without GATEWAY.INI, only the second edition refuses a ".local" sender, and only through the
    // sender table.
    EXPECT_EQ(MatchAliasTable(Env(), FromTable, "user@host.local"), NoVerdict);
    settings.KestovaMode = true;
    EXPECT_EQ(MatchAliasTable(Env(), FromTable, "user@host.local"), SpamVerdict);
    EXPECT_EQ(MatchAliasTable(Env(), HeaderTable, "user@host.local"), NoVerdict);
}

// A [Domains] value is read up to 1023 characters, the other GATEWAY.INI values up to 127.
TEST_F(DomainAliasesTest, ValuesAreCutToTheirReadLengths) {
    // The in.dom value is 1023 characters, so its trailing S is read; out.dom's is 1024, so the S
    // is cut off. The 200 j's of ToAlias come back as 127.
    tmp.write("GATEWAY.INI", "[Domains]\r\nin.dom=" + std::string(1022, 'x') +
                                 "S\r\nout.dom=" + std::string(1023, 'x') +
                                 "S\r\n[ToAlias]\r\nprobe=" + std::string(200, 'j') + "\r\n");
    EXPECT_EQ(CheckLocalDomain(Env(), "in.dom"), LocalDomainS);
    EXPECT_EQ(CheckLocalDomain(Env(), "out.dom"), LocalDomain);
    EXPECT_EQ(ResolveToAlias(Env(), "probe@outside.example"), std::string(127, 'j'));
}

// Each key list is read into a buffer of fixed size: a list that needs exactly the buffer (the
// names, a NUL after each and a final NUL) is read whole; one character more cuts its last key.
TEST_F(DomainAliasesTest, EachKeyListHasItsOwnBufferSize) {
    // ACC.SUB stays in place for every case, since only the MainDomains case reads it.
    tmp.write("LIST.DIR/ACC.SUB", "SF\r\nBOB x user@host.dom,15\r\n");
    struct Case {
        std::string file;
        std::string section;
        size_t buffer;
        std::string probe;  // the last key, with its value
        std::string value;
        std::string after;  // further sections of the file
        bool kestova;
        std::function<bool()> seen;
    };
    const std::vector<Case> cases = {
        {"GATEWAY.INI", "Domains", 1024, "probe.dom", "", "", false,
         [&] { return CheckLocalDomain(Env(), "probe.dom") == LocalDomain; }},
        {"GATEWAY.INI", "ToAlias", 2048, "probe", "jack", "", false,
         [&] { return ResolveToAlias(Env(), "probe@outside.example") == "jack"; }},
        {"PELLICK.INI", "MainDomains", 2048, "host.dom", "", "[Domains]\r\n@host.dom=ACC\r\n", true,
         [&] { return ResolveToAlias(Env(), "user@host.dom") == "BOB.ACC@mx.example.test"; }},
        {"GATEWAY.INI", "SubjectAlias", 4096, "probe", "SPAM", "", false,
         [&] { return MatchAliasTable(Env(), SubjectTable, "a probe") == SpamVerdict; }},
        {"GATEWAY.INI", "FromAlias", 4096, "probe", "SPAM", "", false,
         [&] { return MatchAliasTable(Env(), FromTable, "probe@x.example") == SpamVerdict; }},
        {"GATEWAY.INI", "HeaderAlias", 4096, "probe", "SPAM", "", false,
         [&] { return MatchAliasTable(Env(), HeaderTable, "X-Probe: 1") == SpamVerdict; }},
    };
    for (const Case& c : cases) {
        for (size_t over : {0, 1}) {
            // The list holds the filler, a NUL, the probe, a NUL and a final NUL: filler plus
            // probe plus 3. For Domains, 1012 + 9 + 3 = 1024 fits exactly; one more q cuts
            // "probe.dom".
            const std::string filler(c.buffer - c.probe.size() - 3 + over, 'q');
            // Both settings files are removed on each round, so a file left by a previous case
            // cannot answer for this one.
            std::filesystem::remove(tmp.file("GATEWAY.INI"));
            std::filesystem::remove(tmp.file("PELLICK.INI"));
            tmp.write(c.file, "[" + c.section + "]\r\n" + filler + "=\r\n" + c.probe + "=" +
                                  c.value + "\r\n" + c.after);
            // The MainDomains case needs the second edition and every other case needs the first,
            // so the mode is set for each case.
            settings.KestovaMode = c.kestova;
            EXPECT_EQ(c.seen(), over == 0) << c.section << " over by " << over;
        }
    }
}

}  // namespace
}  // namespace velmora
