// The gateway's service addresses and the subscription files behind sub-addresses, on files in a
// temporary LIST.DIR: valid and malformed forms, each subscription option, and names that try to
// step out of the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "address/gateway_forms.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Each test gets its own temporary program folder with an empty LIST.DIR inside, so list
// definitions and ACC.SUB files written in one test never reach another.
class GatewayFormsTest : public ::testing::Test {
  protected:
    GatewayFormsTest() {
        settings.ProgramFolder = tmp.path();
        // The trailing slash matters: the directory case below appends "ACC.SUB" straight onto
        // ListFolder.
        settings.ListFolder = tmp.path() + "/LIST.DIR/";
        // The folder exists from the start, so a lookup with no ACC.SUB meets a missing file
        // rather than a missing folder.
        std::filesystem::create_directories(settings.ListFolder);
    }

    // Every call overwrites the same ACC.SUB, so each table row in the lookup test sees only its
    // own content.
    void WriteSub(const std::string& content) { tmp.write("LIST.DIR/ACC.SUB", content); }

    TempFolder tmp;
    Settings settings;
};

TEST_F(GatewayFormsTest, ClassifiesListsAndTelephoneNumbers) {
    // Only NEWS.TXT exists, so NEWS.LIST is valid through its definition file while OTHER.LIST is
    // valid only with KestovaMode on. Telephone forms need a leading "+" or "0": "+12" is too
    // short, 19 digits after "+" pass and 20 fail, and a hyphen or a missing prefix makes them
    // malformed. A name whose last part is no gateway suffix, such as "NEWS.LIST.X", is no gateway
    // form at all.
    tmp.write("LIST.DIR/NEWS.TXT", "definition");
    struct Case {
        std::string name;
        bool kestova;
        GatewayForm form;
    };
    const std::vector<Case> cases = {
        {"NEWS.LIST", false, ValidGatewayForm},
        {"NEWS.list", false, ValidGatewayForm},
        {"OTHER.LIST", false, MalformedGatewayForm},
        {"OTHER.LIST", true, ValidGatewayForm},
        {".LIST", false, MalformedGatewayForm},
        {".LIST", true, MalformedGatewayForm},
        {"+491234567890.SMS", false, ValidGatewayForm},
        {"0491234567890.FAX", false, ValidGatewayForm},
        {"+1234567.SMS", false, ValidGatewayForm},
        {"+" + std::string(19, '1') + ".SMS", false, ValidGatewayForm},
        {"+" + std::string(20, '1') + ".SMS", false, MalformedGatewayForm},
        {"+12.SMS", false, MalformedGatewayForm},
        {"12345678901.SMS", false, MalformedGatewayForm},
        {"0171-555-1234.FAX", false, MalformedGatewayForm},
        {".SMS", false, MalformedGatewayForm},
        {"JOHN.SMITH", false, NotGatewayForm},
        {"JOHN", false, NotGatewayForm},
        {"NEWS.LIST.X", false, NotGatewayForm},
    };
    for (const Case& c : cases) {
        // settings is shared by all rows, so KestovaMode must be set again for each one.
        settings.KestovaMode = c.kestova;
        EXPECT_EQ(ClassifyGatewayForm(settings, c.name), c.form)
            << c.name << " kestova=" << c.kestova;
    }
}

// A list name from the network must not reach a definition outside LIST.DIR's own files.
TEST_F(GatewayFormsTest, ListNamesWithPathCharactersAreNotFound) {
    tmp.write("LIST.DIR/A/B.TXT", "definition");
    // Both files exist, so a plain join of folder and name would find a definition; the expected
    // result is malformed anyway.
    tmp.write("LIST.DIR/A\\B.TXT", "definition");
    EXPECT_EQ(ClassifyGatewayForm(settings, "A/B.LIST"), MalformedGatewayForm);
    EXPECT_EQ(ClassifyGatewayForm(settings, "A\\B.LIST"), MalformedGatewayForm);
    // The explicit length keeps the embedded NUL; the const char* constructor would stop after
    // "A".
    EXPECT_EQ(ClassifyGatewayForm(settings, std::string("A\0B.LIST", 8)), MalformedGatewayForm);
}

TEST_F(GatewayFormsTest, LookupSubAddressReadsTheSubscriptionLine) {
    struct Case {
        std::string content;
        std::string sub;
        int32_t result;
    };
    // The first line must be "SF". Names match without regard to case, and the number after the
    // comma gives value * 1382 + 27640 (15 gives 20730 + 27640 = 48370). Numbers below 10,
    // non-numbers or no number fall back to the account's own limit. Only the leading digits count
    // ("15abc" is 15). Option "T" gives the text limit, "X" makes the line inactive even beside
    // "T", and "LX" leaves it unknown. LF-only line ends and a missing final line end are
    // accepted.
    const std::vector<Case> cases = {
        {"SF\r\nBOB x,15\r\n", "BOB", 48370},
        {"SF\r\nbob x,15\r\n", "BOB", 48370},
        {"SF\r\nBOB x,15\r\n", "bob", 48370},
        {"SF\r\nBOB,15\r\n", "BOB", 48370},
        {"SF\r\nBOB x,10\r\n", "BOB", 10 * 1382 + 27640},
        {"SF\r\nBOB x,9\r\n", "BOB", SubAddressOwnLimit},
        {"SF\r\nBOB x,5\r\n", "BOB", SubAddressOwnLimit},
        {"SF\r\nBOB x,none\r\n", "BOB", SubAddressOwnLimit},
        {"SF\r\nBOB x\r\n", "BOB", SubAddressOwnLimit},
        {"SF\r\nBOB T,15\r\n", "BOB", SubAddressTextLimit},
        {"SF\r\nBOB T,5\r\n", "BOB", SubAddressTextLimit},
        {"SF\r\nBOB X,15\r\n", "BOB", SubAddressInactive},
        {"SF\r\nBOB XT,15\r\n", "BOB", SubAddressInactive},
        {"SF\r\nBOB LX,15\r\n", "BOB", SubAddressUnknown},
        {"SF\r\nBOB T user@example.com,15\r\n", "BOB", SubAddressTextLimit},
        {"SF\r\nBOB x,15abc\r\n", "BOB", 48370},
        {"SF\r\nBOB x,1234567\r\n", "BOB", 12345 * 1382 + 27640},       // five characters only
        {"SF\r\nBOB x,123456,7\r\n", "BOB", 123456 * 1382 + 27640},     // the whole first field
        {"SF\r\nBOB X,15\r\nBOB x,20\r\n", "BOB", SubAddressInactive},  // the first line counts
        {"SF\r\nALICE x,15\r\n", "BOB", SubAddressUnknown},
        {"SF\nBOB x,15", "BOB", 48370},
        {"XX\r\nBOB x,15\r\n", "BOB", SubAddressUnknown},
        {"", "BOB", SubAddressUnknown},
    };
    for (const Case& c : cases) {
        // The file is rewritten before each lookup, so no row depends on the previous one.
        WriteSub(c.content);
        EXPECT_EQ(LookupSubAddress(settings, "ACC", c.sub), c.result) << c.content;
    }
}

TEST_F(GatewayFormsTest, LookupSubAddressWithoutAReadableFileUsesTheAccountLimit) {
    // Without ACC.SUB the account's own limit applies rather than the unknown result an empty file
    // gives.
    EXPECT_EQ(LookupSubAddress(settings, "ACC", "BOB"), SubAddressOwnLimit);
    // A directory under the file's name cannot be read as a file, and the answer stays the same.
    std::filesystem::create_directories(settings.ListFolder + "ACC.SUB");
    EXPECT_EQ(LookupSubAddress(settings, "ACC", "BOB"), SubAddressOwnLimit);
}

TEST_F(GatewayFormsTest, FindSubscriberMapsAnOutsideAddress) {
    WriteSub("SF user@example.com,\r\nBOB T User@Example.com,15\r\nother@example.com,3\r\n");
    EXPECT_EQ(FindSubscriber(settings, "ACC", "user@example.com"), "BOB");
    // The account name is matched without regard to case as well.
    EXPECT_EQ(FindSubscriber(settings, "acc", "USER@EXAMPLE.COM"), "BOB");
    EXPECT_EQ(FindSubscriber(settings, "ACC", "other@example.com"), "");  // line without blank
    EXPECT_EQ(FindSubscriber(settings, "ACC", "nobody@example.com"), "");
    // ACD has no file, so the lookup finds nothing rather than falling back to ACC.
    EXPECT_EQ(FindSubscriber(settings, "ACD", "user@example.com"), "");
    // The same line that maps the address carries option T, so BOB's lookup gives the text limit.
    EXPECT_EQ(LookupSubAddress(settings, "ACC", "BOB"), SubAddressTextLimit);
}

}  // namespace
}  // namespace velmora
