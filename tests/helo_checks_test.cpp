// HELO and sender checks: the pattern and name tests on their own; on the harness, as a session
// meets them, the HELO verdict in the session flags, the refusals under BusyMode, the
// early-talker rule and the order of the MAIL FROM checks.
#include "protect/helo_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "server/server.h"
#include "session/protection.h"
#include "support/engine_harness.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// The base GATEWAY.INI that every harness test starts from. The Domain value is the main domain
// that a HELO may not claim, and the SMSDomain value is the server name that opens each "250
// mx.example.test Hello" reply below.
constexpr const char* kStart = "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n";

// What a harness test writes into the program folder before start-up.
struct Files {
    std::string opts = "100,5,-,";  // log level All + OptSpamFilter
    std::string start;              // further [Start] lines of GATEWAY.INI
    std::string sections;           // further sections of GATEWAY.INI
    // The session tests treat a line "-address" as marking that peer blocked (FlagIpBlocked) and a
    // line "+address" as marking it special (FlagSpecialIp).
    std::string ipFile;             // SMTP_IP.TXT; none when empty
    std::string smtp;               // further [SMTP] lines of TAVELKIN.INI
};

// Writes the three files and starts the engine. ASSERT_EQ in a void helper returns only from this
// helper, so a failed start-up is reported while the calling test goes on.
void Prepare(EngineHarness& h, const Files& setup) {
    // Extra [SMTP] lines follow the Opts line directly, so each one brings its own CRLF.
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + setup.opts + "\r\n" + setup.smtp);
    // The start lines must come right after kStart so that they land in [Start]. The section text
    // comes last because it opens new sections.
    h.folder.write("GATEWAY.INI", kStart + setup.start + setup.sections);
    // With no "+" or "-" line there is no SMTP_IP.TXT at all, not an empty one.
    if (!setup.ipFile.empty()) h.folder.write("SMTP_IP.TXT", setup.ipFile);
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
}

// Counters 1 to 4: blocked by IP, invalid HELO, blocked sender, blocked by RBL.
std::array<int32_t, 4> CheckCounters(const EngineHarness& h) {
    // The array order is the order that every expected counter tuple below uses: IP, HELO, sender,
    // RBL.
    return {h.server.stats.Get(kStatBlockedByIp), h.server.stats.Get(kStatInvalidHelo),
            h.server.stats.Get(kStatBlockedSender), h.server.stats.Get(kStatBlockedByRbl)};
}

// ---------------------------------------------------------------------------------------------
// Pattern and name tests

TEST(HeloPatternTest, AnchorsDecideWhereThePatternMayStand) {
    struct Case {
        std::string name;
        std::string pattern;
        bool match;
    };
    // Each row is a name, a pattern and whether MatchHeloPattern should report a fit.
    const std::vector<Case> cases = {
        {"DSL-pool.example.net", "^dsl", true},
        {"pool-dsl.example.net", "^dsl", false},
        {"pool-dsl.example.net", "dsl", true},
        {"a.example.net", ".example.net$", true},
        {"example.net.org", ".example.net$", false},
        {"example.net", ".example.net$", false},
        {"Host.Example", "^host.example$", true},
        {"host.example.org", "^host.example$", false},
        {"anything", "^", true},
        {"anything", "$", true},
        {"anything", "^$", false},
        {"mail.example", "MAIL", true},
        {"mail", "mail.example", false},
        {"a$b.example", "a$b", true},  // "$" inside is an ordinary character
    };
    // The name and the pattern go into the failure message, so a failing row can be found among
    // the rest.
    for (const Case& c : cases)
        EXPECT_EQ(MatchHeloPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

// BlockedHeloMatch looks at the gateway patterns first and the Opts patterns after them, all split
// at blanks. The first empty place, such as a double blank, ends the whole list, so patterns after
// it are never tried.
TEST(HeloPatternTest, BlockedListJoinsBothSourcesUpToTheFirstEmptyPlace) {
    struct Case {
        std::string what;
        std::string gateway;
        std::string opts;
        std::string name;
        bool blocked;
    };
    // nomatch0 plus the 46 added by the loop make 47 gateway patterns.
    std::string many = "nomatch0";  // 47 patterns that never match
    for (int i = 1; i < 47; ++i) many += " nomatch" + std::to_string(i);
    // The last two rows find the limit. With 47 gateway patterns the Opts pattern "dsl" is the
    // 48th and still blocks. Adding "zzz" pushes "dsl" to 49th place, where it is no longer tried.
    const std::vector<Case> cases = {
        {"no patterns", "", "", "dsl.example", false},
        {"gateway list only", "^dsl", "", "dsl.example", true},
        {"dialog list only", "", "^dsl", "dsl.example", true},
        {"dialog list after the gateway list", "other", "^dsl", "dsl.example", true},
        {"neither matches", "other", "^dsl", "mail.example", false},
        {"a double blank ends the list", "other  ^dsl", "", "dsl.example", false},
        {"the 48th pattern counts", many, "dsl", "dsl.example", true},
        {"the 49th does not", many + " zzz", "dsl", "dsl.example", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BlockedHeloMatch(c.name, c.gateway, c.opts), c.blocked) << c.what;
}

// The true rows each sit next to a false row that differs in one count of hyphens, dots or digits,
// which pins down each threshold. A name that ends in a dot, whose last label ends in a digit, or
// that holds "dedicated" or "DEDIC" is never taken as dynamic, whatever its counts.
TEST(HeloPatternTest, DynamicLookingNames) {
    struct Case {
        std::string name;
        bool dynamic;
    };
    // The row with an empty name shows that LooksDynamic reports false rather than failing.
    const std::vector<Case> cases = {
        {"pool-71-105-22-13.example.net", true},  // 4 hyphens, 9 digits
        {"mail2.example.net", false},
        {"a-1-2-3.example.net", false},             // 3 digits only
        {"a-11-22-3.example.net", true},            // 3 hyphens, 5 digits
        {"a-11-223.example.net", false},            // 2 hyphens
        {"a1.b2.c3.d4.e56.example", true},          // 6 dots, 6 digits
        {"a1.b2.c3.d45.example", false},            // 4 dots
        {"h123456789.example.net", true},           // 9 digits
        {"h12345678.example.net", false},           // 8 digits
        {"pool-71-105-22-13.example.net.", false},  // ends with a dot
        {"pool-71-105-22-13.example.n3", false},    // ends with a digit
        {"pool-71-105-22-13.dedicated.example", false},
        {"pool-71-105-22-13.DEDIC.example", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LooksDynamic(c.name), c.dynamic) << c.name;
}

// SenderHeloCheck returns true when the sender domain fits an entry's prefix but the HELO holds
// none of that entry's words. A domain that fits no prefix, or an empty rule string, is never
// called faked. Case is ignored on both sides.
TEST(HeloPatternTest, SenderHeloRules) {
    struct Case {
        std::string cmpHelo;
        std::string domain;
        std::string helo;
        bool faked;
    };
    // The rows with def only show the outcomes kDefaultCmpHelo gives for a few domains; its
    // contents are not spelled out here.
    const std::string def = kDefaultCmpHelo;
    // In "a-mail.=.a-relay.", the prefix "a-mail." fits the domain a-mail.example, and ".a-relay."
    // must appear inside the HELO. In the last multi-entry row, the first entry fits "x.example",
    // its word ".one." is absent from "a.two.b", and so the verdict is "faked" even though the
    // second entry's word ".two." is there.
    const std::vector<Case> cases = {
        {def, "yahoo.com", "mta5.am0.yahoo.com", false},
        {def, "yahoo.com", "host.example.net", true},
        {def, "YAHOO.de", "MTA.Yahoo.Com", false},
        {def, "hotmail.com", "mail.outlook.com", false},
        {def, "hotmail.com", "hotmail.com", true},
        {def, "example.org", "host.example.net", false},
        {"a-mail.=.a-relay.", "a-mail.example", "out.a-relay.example", false},
        {"a-mail.=.a-relay.", "a-mail.example", "host.example.net", true},
        {"a-mail.=.a-relay.", "b-mail.example", "host.example.net", false},
        {"x.=one;two;three", "x.example", "three.example", false},
        {"x.=one;;three", "x.example", "three.example", true},  // words end at the empty one
        // The first fitting prefix decides; a later entry is never looked at.
        {"x.=.one. x.=.two.", "x.example", "a.two.b", true},
        {"", "yahoo.com", "host.example.net", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SenderHeloCheck(c.cmpHelo, c.domain, c.helo), c.faked)
            << c.cmpHelo << " " << c.domain << " " << c.helo;
}

// MatchHeloCheck and IsBlockedSender read GATEWAY.INI from the program folder at each call. The
// same Settings object gives other answers once the file is written.
TEST(HeloPatternTest, MatchHeloAndBlockedSenderReadTheGatewayFile) {
    TempFolder folder;
    Settings settings;
    settings.ProgramFolder = folder.path();
    // BlockedSenderAddress is compared without case, as the upper-case query below shows.
    settings.BlockedSenderAddress = "bad@example.org";
    // No file: every sender fits, none is blocked but the one address.
    EXPECT_TRUE(MatchHeloCheck(settings, "a@example.org", "client.example"));
    EXPECT_FALSE(IsBlockedSender(settings, "a@example.org"));
    EXPECT_TRUE(IsBlockedSender(settings, "BAD@Example.ORG"));

    // [MatchHelo] keys are HELO names and values are comma-separated "@domain" entries. [Blocked]
    // holds bare words and "@domain" keys.
    folder.write("GATEWAY.INI",
                 "[MatchHelo]\r\nClient.Example=@partner.org, @other.org\r\n"
                 "client.example.=@dotted.org\r\nempty.example=\r\ncomma.example=,@x.org\r\n"
                 "[Blocked]\r\nspammer\r\n@junk.example=1\r\n");
    struct Case {
        std::string sender;
        std::string helo;
        bool fits;
    };
    // A key ending in a dot is a different key from the same name without the dot, so HELO
    // "client.example." only takes the @dotted.org list. An empty value or an unknown HELO lets
    // every sender fit. A leading comma stops the list at its empty first place, so no sender
    // fits.
    const std::vector<Case> cases = {
        {"a@partner.org", "client.example", true},   {"a@OTHER.org", "CLIENT.EXAMPLE", true},
        {"a@example.org", "client.example", false},  {"a@dotted.org", "client.example.", true},
        {"a@partner.org", "client.example.", false},  // the stored HELO form is the key
        {"a@example.org", "empty.example", true},    {"a@example.org", "unknown.example", true},
        {"a@x.org", "comma.example", false},  // the first place is empty: nothing fits
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchHeloCheck(settings, c.sender, c.helo), c.fits) << c.sender << " " << c.helo;

    // "spammer" blocks a sender whose local part merely contains it, ignoring case.
    // "@junk.example" blocks by domain.
    EXPECT_TRUE(IsBlockedSender(settings, "Big.SPAMMER@example.org"));
    EXPECT_TRUE(IsBlockedSender(settings, "x@JUNK.example"));
    EXPECT_FALSE(IsBlockedSender(settings, "x@example.org"));
    settings.BlockedSenderAddress.clear();
    // With the single address cleared and no [Blocked] entry to fit, an empty sender is not
    // blocked.
    EXPECT_FALSE(IsBlockedSender(settings, ""));
}

// ---------------------------------------------------------------------------------------------
// HELO

TEST(HeloChecksInSessionTest, HeloVerdictIsRecordedInTheFlags) {
    // Each row sends one HELO from peer and checks the reply name, the session flags, the stored
    // HeloName and the state.
    struct Case {
        std::string what;
        Files setup;
        std::string peer;
        std::string helo;
        std::string shown;  // the name in the reply
        uint32_t flags;
    };
    // The defaults: spam filter on, no HELO patterns and no SMTP_IP.TXT.
    const Files base;
    Files patterns;
    // The fourth Opts field holds the blank-separated HELO patterns.
    patterns.opts = "100,5,-,^dsl .example.net$";
    Files gatewayPatterns;
    // Patterns come from both sources here, to show that the Opts pattern is still tried after
    // those of Blocked_HELO.
    gatewayPatterns.start = "Blocked_HELO=evil ^bad\r\n";
    gatewayPatterns.opts = "100,5,-,^dsl";
    Files literalRefused;
    // The case that uses this setup calls it RejectLiteralHelo. Under it, even a literal of the
    // peer's own address is judged bad.
    literalRefused.start = "Spamfilter=000000000005\r\n";
    Files dyn;
    // Only the first Opts field changes. The case names call this OptDynHelo, which makes
    // LooksDynamic names bad.
    dyn.opts = "101,5,-,";
    Files blockedIp;
    blockedIp.ipFile = "-192.0.2.5\r\n";
    Files specialIp;
    // The "+" line lets even a HELO that fits both the ^dsl pattern and the dynamic rule through
    // with only FlagSpecialIp set.
    specialIp.ipFile = "+192.0.2.5\r\n";
    specialIp.opts = "101,5,-,^dsl";
    Files filterOff;
    // With the spam filter off, neither the pattern nor the "-" line has an effect. Literals are
    // then not unwrapped either, so the reply keeps the brackets and FlagLiteralHelo stays clear.
    filterOff.opts = "96,5,-,^dsl";
    filterOff.ipFile = "-192.0.2.5\r\n";
    Files domainsS;
    // A [Domains] entry without S counts as an own domain, which a HELO may not claim. The entry
    // marked S may be used.
    domainsS.sections = "[Domains]\r\nown.example=\r\nshared.example=S\r\n";

    const std::vector<Case> cases = {
        {"good name", base, "192.0.2.5", "mail.example.org", "mail.example.org", 0},
        {"trailing dots", base, "192.0.2.5", "mail.example.org..", "mail.example.org", 0},
        {"literal of the peer", base, "192.0.2.5", "[192.0.2.5]", "192.0.2.5", FlagLiteralHelo},
        {"literal of another address", base, "192.0.2.6", "[192.0.2.5]", "192.0.2.5",
         FlagLiteralHelo | FlagBadHelo},
        {"literal with a trailing dot", base, "192.0.2.5", "[192.0.2.5].", "192.0.2.5",
         FlagLiteralHelo},
        {"literal that is no address", base, "192.0.2.5", "[999.0.2.5]", "999.0.2.5",
         FlagLiteralHelo | FlagBadHelo},
        {"bare address of the peer", base, "192.0.2.5", "192.0.2.5", "192.0.2.5", FlagBadHelo},
        {"literal with RejectLiteralHelo", literalRefused, "192.0.2.5", "[192.0.2.5]", "192.0.2.5",
         FlagLiteralHelo | FlagBadHelo},
        {"literal name is judged as a name", base, "192.0.2.5", "[mail.example.org]",
         "mail.example.org", FlagLiteralHelo},
        {"literal name judged bad", base, "192.0.2.5", "[nodots]", "nodots",
         FlagLiteralHelo | FlagBadHelo},
        {"brackets only", base, "192.0.2.5", "[]", "", FlagLiteralHelo | FlagBadHelo},
        {"one bracket is no literal", base, "192.0.2.5", "[mail.example.org", "[mail.example.org",
         FlagBadHelo},
        {"main domain", base, "192.0.2.5", "EXAMPLE.TEST", "EXAMPLE.TEST", FlagBadHelo},
        {"server name", base, "192.0.2.5", "mx.example.test.", "mx.example.test", FlagBadHelo},
        {"gateway domain", domainsS, "192.0.2.5", "own.example", "own.example", FlagBadHelo},
        {"gateway domain with S", domainsS, "192.0.2.5", "shared.example", "shared.example", 0},
        {"bad syntax", base, "192.0.2.5", "mail_server.example", "mail_server.example",
         FlagBadHelo},
        {"no dot", base, "192.0.2.5", "localhost", "localhost", FlagBadHelo},
        {"^dsl pattern", patterns, "192.0.2.5", "DSL-pool.example.org", "DSL-pool.example.org",
         FlagBadHelo},
        {"$ pattern", patterns, "192.0.2.5", "a.example.net", "a.example.net", FlagBadHelo},
        {"$ pattern misses", patterns, "192.0.2.5", "example.net.org", "example.net.org", 0},
        {"Blocked_HELO pattern", gatewayPatterns, "192.0.2.5", "host.evil.org", "host.evil.org",
         FlagBadHelo},
        {"Blocked_HELO anchored", gatewayPatterns, "192.0.2.5", "bad.example.org",
         "bad.example.org", FlagBadHelo},
        {"Opts pattern after Blocked_HELO", gatewayPatterns, "192.0.2.5", "dsl.example.org",
         "dsl.example.org", FlagBadHelo},
        {"dynamic without OptDynHelo", base, "192.0.2.5", "pool-71-105-22-13.example.net",
         "pool-71-105-22-13.example.net", 0},
        {"dynamic with OptDynHelo", dyn, "192.0.2.5", "pool-71-105-22-13.example.net",
         "pool-71-105-22-13.example.net", FlagBadHelo},
        {"static with OptDynHelo", dyn, "192.0.2.5", "mail2.example.net", "mail2.example.net", 0},
        {"IP file minus line", blockedIp, "192.0.2.5", "mail.example.org", "mail.example.org",
         FlagIpBlocked},
        {"IP file, other peer", blockedIp, "192.0.2.6", "mail.example.org", "mail.example.org", 0},
        {"IP file not asked for an address HELO", blockedIp, "192.0.2.5", "192.0.2.9", "192.0.2.9",
         FlagBadHelo},
        {"IP file not asked for an own domain", blockedIp, "192.0.2.5", "example.test",
         "example.test", FlagBadHelo},
        {"IP file plus line ends the checks", specialIp, "192.0.2.5",
         "dsl-71-105-22-13-99.example.net", "dsl-71-105-22-13-99.example.net", FlagSpecialIp},
        {"IP file minus line before bad syntax", blockedIp, "192.0.2.5", "nodots", "nodots",
         FlagIpBlocked},
        {"spam filter off", filterOff, "192.0.2.5", "192.0.2.9", "192.0.2.9", 0},
        {"spam filter off: no patterns, no IP file", filterOff, "192.0.2.5", "[dsl.example.org]",
         "[dsl.example.org]", 0},
        {"trusted client", base, "10.0.0.5", "[192.0.2.5]", "[192.0.2.5]", FlagTrusted},
        {"trusted client, bare address", base, "127.0.0.1", "1.2.3.4", "1.2.3.4", FlagTrusted},
    };
    // Each row gets a fresh engine, so neither flags nor files leak between rows.
    for (const Case& c : cases) {
        EngineHarness h;
        Prepare(h, c.setup);
        const int slot = h.Connect(c.peer);
        // Without BusyMode every verdict is still answered with 250. The verdict only acts later,
        // at MAIL FROM.
        EXPECT_EQ(h.Feed(slot, "HELO " + c.helo + "\r\n"),
                  "250 mx.example.test Hello " + c.shown + "\r\n")
            << c.what;
        EXPECT_EQ(h.session(slot).SessionFlags, c.flags) << c.what;
        // HeloName keeps the raw argument with its dots and brackets, while the reply shows the
        // cleaned form.
        EXPECT_EQ(h.session(slot).HeloName, c.helo) << c.what;
        EXPECT_EQ(h.session(slot).State, SessionState::Ready) << c.what;
    }
}

// A name that is empty after cleaning is refused with 501 and changes nothing.
TEST(HeloChecksInSessionTest, EmptyNameIsRefusedAndLeavesTheFlags) {
    EngineHarness h;
    Prepare(h, Files{});
    const int slot = h.Connect();
    // This first HELO sets FlagBadHelo, so the checks that follow can show the refused greetings
    // do not clear it.
    h.Feed(slot, "HELO 1.2.3.4\r\n");
    ASSERT_EQ(h.session(slot).SessionFlags, static_cast<uint32_t>(FlagBadHelo));
    // "..." loses all its trailing dots and so becomes empty. A bare "ehlo" has no name at all,
    // and the reply names the lower-case command as EHLO.
    EXPECT_EQ(h.Feed(slot, "HELO ...\r\n"), "501 Invalid HELO\r\n");
    EXPECT_EQ(h.Feed(slot, "ehlo\r\n"), "501 Invalid EHLO\r\n");
    EXPECT_EQ(h.session(slot).SessionFlags, static_cast<uint32_t>(FlagBadHelo));
    // The session stays Ready from the first accepted HELO.
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
}

TEST(HeloChecksInSessionTest, EachHeloStartsAfreshAndTheVerdictActsAtMailFrom) {
    Files setup;
    setup.ipFile = "-192.0.2.7\r\n";
    EngineHarness h;
    Prepare(h, setup);
    const int slot = h.Connect("192.0.2.5");
    // An invalid HELO is answered normally; MAIL FROM is refused.
    EXPECT_EQ(h.Feed(slot, "EHLO 192.0.2.5\r\n").substr(0, 20), "250-mx.example.test\r");
    // The refusal raises the invalid-HELO counter and the session's ErrorCount, but leaves the
    // session Ready so it may greet again.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "550 Invalid HELO\r\n");
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 1, 0, 0}));
    EXPECT_EQ(h.session(slot).ErrorCount, 1);
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
    // A new HELO clears the verdict (and FlagEsmtp of the EHLO).
    h.Feed(slot, "HELO client.example.org\r\n");
    EXPECT_EQ(h.session(slot).SessionFlags, 0u);
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "250 OK\r\n");

    // The counters belong to the server, so this second session adds to the tuple that the first
    // session left behind.
    const int blocked = h.Connect("192.0.2.7");
    h.Feed(blocked, "EHLO client.example.org\r\n");
    EXPECT_EQ(h.Feed(blocked, "MAIL FROM:<a@example.org>\r\n"), "550 IP is blocked\r\n");
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{1, 1, 0, 0}));
    // The verdict is kept across RSET and refused transactions.
    h.Feed(blocked, "RSET\r\n");
    // The null sender gets no pass: the IP verdict made at EHLO refuses it too, and each refusal
    // counts again.
    EXPECT_EQ(h.Feed(blocked, "MAIL FROM:<>\r\n"), "550 IP is blocked\r\n");
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{2, 1, 0, 0}));
}

// Under BusyMode a bad verdict is refused at the greeting itself with 550. The session stays
// Greeted, and the counter rises at once instead of at MAIL FROM.
TEST(HeloChecksInSessionTest, BusyModeRefusesAtHelo) {
    struct Case {
        std::string what;
        Files setup;
        std::string peer;
        std::string command;
        std::string reply;
        SessionState state;
        std::array<int32_t, 4> counters;
    };
    Files blockedIp;
    blockedIp.ipFile = "-192.0.2.5\r\n";
    // The Spamfilter line alone would make the literal bad. The "+" line must then override it,
    // since the reply is 250 and no counter moves.
    Files specialLiteral;  // a refused literal that the "+" list then marks special
    specialLiteral.start = "Spamfilter=000000000005\r\n";
    specialLiteral.ipFile = "+192.0.2.5\r\n";
    const std::vector<Case> cases = {
        {"bad HELO",
         Files{},
         "192.0.2.5",
         "HELO 1.2.3.4",
         "550 Invalid HELO\r\n",
         SessionState::Greeted,
         {0, 1, 0, 0}},
        {"bad EHLO",
         Files{},
         "192.0.2.5",
         "EHLO localhost",
         "550 Invalid HELO\r\n",
         SessionState::Greeted,
         {0, 1, 0, 0}},
        {"blocked IP",
         blockedIp,
         "192.0.2.5",
         "HELO mail.example.org",
         "550 IP is blocked\r\n",
         SessionState::Greeted,
         {1, 0, 0, 0}},
        {"special IP",
         specialLiteral,
         "192.0.2.5",
         "HELO [mail.example.org]",
         "250 mx.example.test Hello mail.example.org\r\n",
         SessionState::Ready,
         {0, 0, 0, 0}},
        {"trusted",
         Files{},
         "10.0.0.5",
         "HELO 1.2.3.4",
         "250 mx.example.test Hello 1.2.3.4\r\n",
         SessionState::Ready,
         {0, 0, 0, 0}},
        {"good name",
         Files{},
         "192.0.2.5",
         "HELO mail.example.org",
         "250 mx.example.test Hello mail.example.org\r\n",
         SessionState::Ready,
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EngineHarness h;
        Prepare(h, c.setup);
        // BusyMode is a run-time flag. Setting it after start-up and before Connect is enough for
        // the next greeting.
        h.server.run.BusyMode = true;
        const int slot = h.Connect(c.peer);
        EXPECT_EQ(h.Feed(slot, c.command + "\r\n"), c.reply) << c.what;
        EXPECT_EQ(h.session(slot).State, c.state) << c.what;
        EXPECT_EQ(CheckCounters(h), c.counters) << c.what;
    }

    // The refused client may greet again; without BusyMode the same HELO is answered.
    EngineHarness h;
    Prepare(h, Files{});
    h.server.run.BusyMode = true;
    const int slot = h.Connect();
    h.Feed(slot, "HELO 1.2.3.4\r\n");
    // The refused HELO left the session Greeted, so MAIL FROM is out of sequence.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "503 Bad sequence\r\n");
    EXPECT_EQ(h.Feed(slot, "HELO mail.example.org\r\n"),
              "250 mx.example.test Hello mail.example.org\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "250 OK\r\n");
    // Cleared again, BusyMode lets the same bad HELO through with 250 on a new connection; the
    // verdict then waits for MAIL FROM.
    h.server.run.BusyMode = false;
    const int calm = h.Connect("192.0.2.6");
    EXPECT_EQ(h.Feed(calm, "HELO 1.2.3.4\r\n"), "250 mx.example.test Hello 1.2.3.4\r\n");
}

// ---------------------------------------------------------------------------------------------
// Early talkers

TEST(HeloChecksInSessionTest, EarlyTalkersArePipeliningWithoutPermission) {
    struct Case {
        std::string what;
        std::string opts;
        std::string peer;
        std::vector<std::string> packets;  // the last one ends with the MAIL FROM line
        std::string mailReply;
    };
    const std::string mail = "MAIL FROM:<a@example.org>\r\n";
    const std::vector<Case> cases = {
        {"HELO, MAIL alone",
         "96,5,-,",
         "192.0.2.5",
         {"HELO client.example.org\r\n", mail},
         "250 OK"},
        {"HELO, MAIL with the next command",
         "96,5,-,",
         "192.0.2.5",
         {"HELO client.example.org\r\n", mail + "RCPT TO:<postmaster>\r\n"},
         "421 Pipelining not advertised"},
        {"HELO and MAIL in one packet",
         "96,5,-,",
         "192.0.2.5",
         {"HELO client.example.org\r\n" + mail + "NOOP\r\n"},
         "421 Pipelining not advertised"},
        {"EHLO allows pipelining",
         "96,5,-,",
         "192.0.2.5",
         {"EHLO client.example.org\r\n" + mail + "NOOP\r\n"},
         "250 OK"},
        {"EHLO with the tarpit",
         "608,5,-,",
         "192.0.2.5",
         {"EHLO client.example.org\r\n", mail + "NOOP\r\n"},
         "421 Pipelining not advertised"},
        {"trusted HELO client",
         "100,5,-,",
         "10.0.0.5",
         {"HELO client.example.org\r\n", mail + "NOOP\r\n"},
         "421 Pipelining not advertised"},
        {"marked at EHLO with the spam filter",
         "100,5,-,",
         "192.0.2.5",
         {"EHLO client.example.org\r\nNOOP\r\n", mail},
         "421 Pipelining not advertised"},
        {"not marked at EHLO without the spam filter",
         "96,5,-,",
         "192.0.2.5",
         {"EHLO client.example.org\r\nNOOP\r\n", mail},
         "250 OK"},
        {"the mark survives a new EHLO",
         "100,5,-,",
         "192.0.2.5",
         {"EHLO client.example.org\r\nNOOP\r\n", "EHLO client.example.org\r\n", mail},
         "421 Pipelining not advertised"},
        {"trusted clients are not marked at EHLO",
         "100,5,-,",
         "10.0.0.5",
         {"EHLO client.example.org\r\nNOOP\r\n", mail},
         "250 OK"},
    };
    for (const Case& c : cases) {
        Files setup;
        setup.opts = c.opts;
        EngineHarness h;
        Prepare(h, setup);
        const int slot = h.Connect(c.peer);
        std::string sent;
        // Only the replies to the last packet are kept, since that packet holds the MAIL FROM
        // line.
        for (const std::string& packet : c.packets) sent = h.Feed(slot, packet);
        // The final CRLF is cut off first, so the last reply line is compared without its own line
        // end.
        const std::string lastLine = LastLine(sent.substr(0, sent.size() - 2));
        const bool refused = c.mailReply.starts_with("421");
        // A refused MAIL FROM is the last reply: lines after it are ignored.
        if (refused) {
            EXPECT_EQ(lastLine, c.mailReply) << c.what;
            EXPECT_FALSE(h.Open(slot)) << c.what;
            EXPECT_TRUE(h.session(slot).Has(FlagEarlyTalker)) << c.what;
        } else {
            // When MAIL FROM is accepted, a NOOP reply may follow it, so the 250 is searched for
            // anywhere in the replies.
            EXPECT_NE(sent.find(c.mailReply + "\r\n"), std::string::npos) << c.what << ": " << sent;
            EXPECT_TRUE(h.Open(slot)) << c.what;
        }
        EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 0})) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// MAIL FROM

TEST(MailFromChecksInSessionTest, SenderAndClientChecksInTheirOrder) {
    // Each row greets with EHLO, sends one MAIL FROM, and checks the reply, the counters, the
    // flags that MAIL FROM added and the resulting state.
    struct Case {
        std::string what;
        Files setup;
        std::string peer;
        std::string helo;
        std::string sender;
        std::string reply;
        std::array<int32_t, 4> counters;
        uint32_t addedFlags = 0;  // flags MAIL FROM added beyond those of the EHLO
    };
    Files noFilter;
    noFilter.opts = "96,5,-,";
    Files blocked;
    // The DosPolicyActive line carries the single blocked sender address, and the rows match it
    // without regard to case.
    blocked.start = "DosPolicyActive=Blocked@Example.ORG\r\n";
    blocked.sections = "[Blocked]\r\nspammer\r\n";
    // The blocked peer is used only by the row showing that a sender refusal is given before the
    // IP refusal.
    blocked.ipFile = "-192.0.2.7\r\n";
    Files matchHelo;
    matchHelo.sections = "[MatchHelo]\r\nclient.example.org=@partner.org\r\n";
    Files fromAlias;
    // SPAM and reject refuse the sender. NULL sets FlagDiscard and skips the client checks. NOSPAM
    // and a path value set FlagNoFilter but keep the client checks. Any other value does nothing.
    fromAlias.sections =
        "[FromAlias]\r\njunk.example=SPAM\r\nreject.example=reject\r\nnull.example=NULL\r\n"
        "nospam.example=NOSPAM\r\npath.example=C:\\MAIL\r\nother.example=whatever\r\n";
    Files cmp;
    cmp.smtp = "CmpHelo=a-mail.=.a-relay.\r\n";
    Files faked;
    // CheckFaked refuses senders from the main domain and from [Domains] entries without S.
    faked.start = "CheckFaked=1\r\n";
    faked.sections = "[Domains]\r\nown.example=\r\nshared.example=S\r\n";
    Files ipBlocked;
    ipBlocked.ipFile = "-192.0.2.5\r\n";
    Files special;
    special.ipFile = "+192.0.2.5\r\n";
    // Rules that would each refuse differently, to show which test comes first.
    Files order;
    order.start = "CheckFaked=1\r\n";
    order.sections =
        "[Blocked]\r\nspammer\r\n[MatchHelo]\r\nmatched.example.org=@partner.org\r\n"
        "[FromAlias]\r\nnull.example=NULL\r\njunk.a-mail.example=SPAM\r\n"
        "nospam.a-mail.example=NOSPAM\r\nnospam@example.test=NOSPAM\r\n";
    order.smtp = "CmpHelo=a-mail.=.a-relay.\r\n";
    // With the spam filter off, sender syntax is not checked, so "example.test" without an at sign
    // reaches the faked-sender step. That step needs a domain part and so passes it.
    Files fakedNoFilter = faked;
    fakedNoFilter.opts = "96,5,-,";

    // A HELO that passes every HELO test, so that only the sender rules decide.
    const std::string good = "client.example.org";
    // The tuples show the order of the steps. Blocked senders (mailer-daemon by default) and
    // MatchHelo apply even to trusted peers, and come before the IP and HELO verdicts. FromAlias,
    // CmpHelo and CheckFaked are skipped for trusted peers. An SRS sender skips CmpHelo but still
    // meets CheckFaked. A BATV sender is flagged and still checked. The null sender still meets
    // the IP and HELO verdicts.
    const std::vector<Case> cases = {
        {"plain sender", Files{}, "192.0.2.5", good, "a@example.org", "250 OK", {0, 0, 0, 0}},
        {"null sender", Files{}, "192.0.2.5", good, "", "250 OK", {0, 0, 0, 0}},
        {"bad syntax",
         Files{},
         "192.0.2.5",
         good,
         "a@@example.org",
         "501 Invalid sender",
         {0, 0, 1, 0}},
        {"bad syntax without the spam filter",
         noFilter,
         "192.0.2.5",
         good,
         "a@@example.org",
         "250 OK",
         {0, 0, 0, 0}},
        {"the one blocked address",
         blocked,
         "192.0.2.5",
         good,
         "BLOCKED@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"a [Blocked] name",
         blocked,
         "192.0.2.5",
         good,
         "big.Spammer@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"mailer-daemon",
         Files{},
         "192.0.2.5",
         good,
         "MAILER-DAEMON@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"blocked sender from a trusted client",
         blocked,
         "10.0.0.5",
         good,
         "x.spammer@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"sender refusal before the IP refusal",
         blocked,
         "192.0.2.7",
         good,
         "x.spammer@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"MatchHelo fits", matchHelo, "192.0.2.5", good, "a@partner.org", "250 OK", {0, 0, 0, 0}},
        {"MatchHelo misses",
         matchHelo,
         "192.0.2.5",
         good,
         "a@example.org",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"MatchHelo by the stored name",
         matchHelo,
         "192.0.2.5",
         good + ".",
         "a@example.org",
         "250 OK",
         {0, 0, 0, 0}},
        {"MatchHelo applies to trusted clients",
         matchHelo,
         "10.0.0.5",
         good,
         "a@example.org",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"FromAlias SPAM",
         fromAlias,
         "192.0.2.5",
         good,
         "x@junk.example",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"FromAlias REJECT",
         fromAlias,
         "192.0.2.5",
         good,
         "x@reject.example",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"FromAlias NULL",
         fromAlias,
         "192.0.2.5",
         good,
         "x@null.example",
         "250 OK",
         {0, 0, 0, 0},
         FlagDiscard},
        {"FromAlias NULL skips the client checks",
         fromAlias,
         "192.0.2.5",
         "localhost",
         "x@null.example",
         "250 OK",
         {0, 0, 0, 0},
         FlagDiscard},
        {"FromAlias NOSPAM",
         fromAlias,
         "192.0.2.5",
         good,
         "x@nospam.example",
         "250 OK",
         {0, 0, 0, 0},
         FlagNoFilter},
        {"FromAlias NOSPAM keeps the client checks",
         fromAlias,
         "192.0.2.5",
         "localhost",
         "x@nospam.example",
         "550 Invalid HELO",
         {0, 1, 0, 0},
         FlagNoFilter},
        {"FromAlias path",
         fromAlias,
         "192.0.2.5",
         good,
         "x@path.example",
         "250 OK",
         {0, 0, 0, 0},
         FlagNoFilter},
        {"FromAlias other value",
         fromAlias,
         "192.0.2.5",
         good,
         "x@other.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"FromAlias not asked for trusted clients",
         fromAlias,
         "10.0.0.5",
         good,
         "x@junk.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"default CmpHelo, faked",
         Files{},
         "192.0.2.5",
         good,
         "a@yahoo.com",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"default CmpHelo, fits",
         Files{},
         "192.0.2.5",
         "mta7.mail.yahoo.com",
         "a@yahoo.com",
         "250 OK",
         {0, 0, 0, 0}},
        {"default CmpHelo, prefix=word",
         Files{},
         "192.0.2.5",
         "out.outlook.com",
         "a@hotmail.de",
         "250 OK",
         {0, 0, 0, 0}},
        {"CmpHelo entry, faked",
         cmp,
         "192.0.2.5",
         "host.example.net",
         "a@a-mail.example",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"CmpHelo entry, fits",
         cmp,
         "192.0.2.5",
         "out.a-relay.example",
         "a@a-mail.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"CmpHelo entry, other domain",
         cmp,
         "192.0.2.5",
         good,
         "a@yahoo.com",
         "250 OK",
         {0, 0, 0, 0}},
        {"CmpHelo skipped for an SRS sender",
         cmp,
         "192.0.2.5",
         good,
         "SRS0=HHH=TT=a-mail.example=bob@forwarder.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"CmpHelo not skipped for a BATV sender",
         cmp,
         "192.0.2.5",
         good,
         "prvs=0123456789=bob@a-mail.example",
         "550 Faked sender",
         {0, 0, 1, 0},
         FlagBatv},
        {"CmpHelo not asked for trusted clients",
         cmp,
         "10.0.0.5",
         good,
         "a@a-mail.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"own domain with CheckFaked",
         faked,
         "192.0.2.5",
         good,
         "a@EXAMPLE.test",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"gateway domain with CheckFaked",
         faked,
         "192.0.2.5",
         good,
         "a@own.example",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"S domain with CheckFaked",
         faked,
         "192.0.2.5",
         good,
         "a@shared.example",
         "250 OK",
         {0, 0, 0, 0}},
        {"own domain without CheckFaked",
         Files{},
         "192.0.2.5",
         good,
         "a@example.test",
         "250 OK",
         {0, 0, 0, 0}},
        {"own domain from a trusted client",
         faked,
         "10.0.0.5",
         good,
         "a@example.test",
         "250 OK",
         {0, 0, 0, 0}},
        {"blocked IP",
         ipBlocked,
         "192.0.2.5",
         good,
         "a@example.org",
         "550 IP is blocked",
         {1, 0, 0, 0}},
        {"blocked IP, null sender",
         ipBlocked,
         "192.0.2.5",
         good,
         "",
         "550 IP is blocked",
         {1, 0, 0, 0}},
        {"invalid HELO, null sender",
         Files{},
         "192.0.2.5",
         "localhost",
         "",
         "550 Invalid HELO",
         {0, 1, 0, 0}},
        {"blocked sender before MatchHelo",
         order,
         "192.0.2.5",
         "matched.example.org",
         "x.spammer@example.org",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"MatchHelo before FromAlias",
         order,
         "192.0.2.5",
         "matched.example.org",
         "x@null.example",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"FromAlias before CmpHelo",
         order,
         "192.0.2.5",
         good,
         "x@junk.a-mail.example",
         "550 Sender blocked",
         {0, 0, 1, 0}},
        {"FromAlias NOSPAM skips CmpHelo",
         order,
         "192.0.2.5",
         good,
         "x@nospam.a-mail.example",
         "250 OK",
         {0, 0, 0, 0},
         FlagNoFilter},
        {"FromAlias NOSPAM skips CheckFaked",
         order,
         "192.0.2.5",
         good,
         "nospam@example.test",
         "250 OK",
         {0, 0, 0, 0},
         FlagNoFilter},
        {"an SRS sender still meets CheckFaked",
         faked,
         "192.0.2.5",
         good,
         "SRS0=HHH=TT=example.test=bob@forwarder.example",
         "550 Faked sender",
         {0, 0, 1, 0}},
        {"no at sign: no faked-sender test",
         fakedNoFilter,
         "192.0.2.5",
         good,
         "example.test",  // an own domain, but no domain part
         "250 OK",
         {0, 0, 0, 0}},
        {"special IP", special, "192.0.2.5", good, "a@example.org", "250 OK", {0, 0, 0, 0}},
        {"trusted client with a bad HELO",
         Files{},
         "10.0.0.5",
         "localhost",
         "",
         "250 OK",
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EngineHarness h;
        Prepare(h, c.setup);
        const int slot = h.Connect(c.peer);
        h.Feed(slot, "EHLO " + c.helo + "\r\n");
        // The flags present after EHLO are saved so that the mask below leaves only those that
        // MAIL FROM set.
        const uint32_t before = h.session(slot).SessionFlags;
        EXPECT_EQ(h.Feed(slot, "MAIL FROM:<" + c.sender + ">\r\n"), c.reply + "\r\n") << c.what;
        EXPECT_EQ(CheckCounters(h), c.counters) << c.what;
        EXPECT_EQ(h.session(slot).SessionFlags & ~before, c.addedFlags) << c.what;
        // An accepted sender opens the transaction. A refused one leaves the session Ready for
        // another MAIL FROM.
        const bool accepted = c.reply == "250 OK";
        EXPECT_EQ(h.session(slot).State,
                  accepted ? SessionState::InTransaction : SessionState::Ready)
            << c.what;
    }
}

// The sender would be blocked and "localhost" is an invalid HELO, yet all counters stay at zero. A
// SIZE over the limit is refused before any sender or client check runs.
TEST(MailFromChecksInSessionTest, SizeRefusalIsNotFollowedBySenderChecks) {
    EngineHarness h;
    Prepare(h, Files{});
    const int slot = h.Connect();
    h.Feed(slot, "EHLO localhost\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<mailer-daemon@example.org> SIZE=99999999\r\n"),
              "552 Mail too long, limit is 5120 KB\r\n");
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 0}));
}

// The DoS block test and the DNS block list through stand-ins.
class MailFromOrderInSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Files setup;
        setup.sections = "[FromAlias]\r\nnull.example=NULL\r\n";
        setup.ipFile = "-192.0.2.7\r\n+192.0.2.8\r\n";
        Prepare(h, setup);
        // Set after start-up; the listed reply names this zone.
        h.server.smtp.RblZone = "bl.example.net";
    }
    // Greets from peer and runs the MAIL FROM checks for sender with the stand-ins.
    std::string Run(const std::string& peer, const std::string& helo, const std::string& sender,
                    std::string reply = "") {
        calls.clear();
        // Sessions are counted per address, and all runs use the same few peers.
        if (slot > 0) h.Feed(slot, "QUIT\r\n");  // stays below the sessions-per-address limit
        slot = h.Connect(peer);
        // The greeting goes through Feed, so the HELO verdict and the early-talker state are in
        // the flags before the checks.
        h.Feed(slot, helo + "\r\n");
        Session& s = h.session(slot);
        // The sender goes straight into the transaction, with no MAIL FROM parsing.
        s.tx.Sender = sender;
        // Text waiting in InputBuffer looks like lines sent behind MAIL FROM, which is what the
        // early-talker step looks for. It is cleared afterwards so that later feeding never parses
        // it.
        s.InputBuffer = pending;
        const MailFromDefences defences{
            [this](const Session& at, std::string* r) {
                // Each step must be handed the session of this run.
                EXPECT_EQ(at.slot, slot);
                calls.push_back("dos");
                if (dosBlocked) *r = "550 IP temporarily blocked";
            },
            [this](const Session& at) {
                EXPECT_EQ(at.slot, slot);
                calls.push_back("dnsbl");
                return listed ? DnsblVerdict::Listed : DnsblVerdict::NotListed;
            },
        };
        h.server.protection.RunMailFromChecks(s, false, &reply, defences);
        s.InputBuffer.clear();
        return reply;
    }

    EngineHarness h;
    // Zero means that no session has been opened yet, so Run sends no QUIT.
    int slot = 0;
    bool dosBlocked = false;
    bool listed = false;
    std::string pending;
    std::vector<std::string> calls;
};

// The DoS step comes first. When it refuses, no other step is asked, and no counter moves even for
// a blocked sender behind a bad HELO.
TEST_F(MailFromOrderInSessionTest, DosBlockComesFirstAndStopsTheChecks) {
    dosBlocked = true;
    EXPECT_EQ(Run("192.0.2.5", "EHLO localhost", "mailer-daemon@example.org"),
              "550 IP temporarily blocked");
    EXPECT_EQ(calls, (std::vector<std::string>{"dos"}));
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 0}));
    // It replaces a 552 of the SIZE parameter.
    EXPECT_EQ(Run("192.0.2.5", "EHLO client.example.org", "a@example.org", "552 Mail too long"),
              "550 IP temporarily blocked");
    // The early-talker mark is still made.
    pending = "RCPT TO:<a@example.test>\r\n";
    // HELO plus a waiting RCPT line would be an early talker. The mark is still set although the
    // DoS reply wins.
    EXPECT_EQ(Run("192.0.2.5", "HELO client.example.org", "a@example.org"),
              "550 IP temporarily blocked");
    EXPECT_TRUE(h.session(slot).Has(FlagEarlyTalker));
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);

    dosBlocked = false;
    // When the DoS step passes, an existing 552 is kept, and no later step runs, as the calls and
    // the counters show.
    EXPECT_EQ(Run("192.0.2.5", "EHLO localhost", "mailer-daemon@example.org", "552 Mail too long"),
              "552 Mail too long");
    EXPECT_EQ(calls, (std::vector<std::string>{"dos"}));
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 0}));
}

// The DNS list is asked only after every other step has passed. A listing refuses with the zone in
// the reply and raises the fourth counter, for the null sender too.
TEST_F(MailFromOrderInSessionTest, DnsblIsTheLastCheck) {
    listed = true;
    EXPECT_EQ(Run("192.0.2.5", "EHLO client.example.org", "a@example.org"),
              "550 IP blacklisted in bl.example.net");
    EXPECT_EQ(calls, (std::vector<std::string>{"dos", "dnsbl"}));
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 1}));
    EXPECT_FALSE(h.session(slot).Has(FlagRblWarn));
    EXPECT_EQ(Run("192.0.2.5", "EHLO client.example.org", ""),
              "550 IP blacklisted in bl.example.net");
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 2}));

    // With OptRblWarn a listing only sets FlagRblWarn, and the reply stays empty so the sender is
    // accepted. The counter still rises.
    h.server.smtp.OptionFlags |= OptRblWarn;
    EXPECT_EQ(Run("192.0.2.5", "EHLO client.example.org", "a@example.org"), "");
    EXPECT_TRUE(h.session(slot).Has(FlagRblWarn));
    EXPECT_EQ(CheckCounters(h), (std::array<int32_t, 4>{0, 0, 0, 3}));

    listed = false;
    // Each Run opens a new session, so the flag from the warned run is gone. A peer that is not
    // listed does not get it.
    EXPECT_EQ(Run("192.0.2.5", "EHLO client.example.org", "a@example.org"), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"dos", "dnsbl"}));
    EXPECT_FALSE(h.session(slot).Has(FlagRblWarn));
}

// Each row ends at an earlier step: a refusal, a discard, a trusted peer or a special IP. The DoS
// step is still asked each time, but the DNS list never is.
TEST_F(MailFromOrderInSessionTest, DnsblIsNotAskedWhenAnEarlierStepDecided) {
    listed = true;
    struct Case {
        std::string what;
        std::string peer;
        std::string helo;
        std::string sender;
        std::string pending;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"early talker", "192.0.2.5", "HELO client.example.org", "a@example.org", "NOOP\r\n",
         "421 Pipelining not advertised"},
        {"blocked sender", "192.0.2.5", "EHLO client.example.org", "mailer-daemon@example.org", "",
         "550 Sender blocked"},
        {"discarded sender", "192.0.2.5", "EHLO client.example.org", "a@null.example", "", ""},
        {"trusted client", "10.0.0.5", "EHLO client.example.org", "a@example.org", "", ""},
        {"special IP", "192.0.2.8", "EHLO client.example.org", "a@example.org", "", ""},
        {"blocked IP", "192.0.2.7", "EHLO client.example.org", "a@example.org", "",
         "550 IP is blocked"},
        {"invalid HELO", "192.0.2.5", "EHLO localhost", "a@example.org", "", "550 Invalid HELO"},
    };
    for (const Case& c : cases) {
        pending = c.pending;
        // Because pending is shared with Run, it is set per row. Only the early-talker row leaves
        // text waiting.
        EXPECT_EQ(Run(c.peer, c.helo, c.sender), c.reply) << c.what;
        EXPECT_EQ(calls, (std::vector<std::string>{"dos"})) << c.what;
    }
    // No DNS list refusal was counted over all the rows.
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByRbl), 0);
}

}  // namespace
}  // namespace velmora
