// The user directory look-ups on any GATEWAY.DAT, GATEWAY.IDX and GATEWAY.IND bytes: a damaged
// or hostile directory gives an answer or a logged read error, never a crash or a read outside
// the files.
//
// Input: the looked-up name, GATEWAY.DAT, GATEWAY.IDX, GATEWAY.IND, separated by the part
// marker; the first byte of the name part picks the edition (bit 0) and the current month.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "address/user_directory.h"
#include "fuzz_input.h"
#include "support/temp_folder.h"

using velmora::fuzz::Require;

namespace {

class NullLog : public velmora::LogSink {
  public:
    void LogLine(int, const std::string&) override {}
    void LogOutcome(int, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velmora::TempFolder folder;
    static NullLog log;
    static velmora::Settings settings = [] {
        velmora::Settings s;
        s.ProgramFolder = folder.path();
        s.WorkFolder = folder.path() + "/";
        s.ListFolder = folder.path() + "/LIST.DIR/";
        s.NpaFolder = folder.path() + "/NPA.DIR/";
        s.CurrentYear = 2008;
        std::filesystem::create_directories(s.ListFolder);
        std::filesystem::create_directories(s.NpaFolder);
        return s;
    }();

    std::vector<std::string> parts = velmora::fuzz::SplitInput(data, size, 4);
    std::string name = parts[0];
    const unsigned char mode = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
    if (!name.empty()) name.erase(0, 1);
    settings.KestovaMode = (mode & 1) != 0;
    settings.ServiceCodes =
        settings.KestovaMode ? std::vector<std::string>{"TLX", "DAT"} : std::vector<std::string>{};
    settings.CurrentMonth = 1 + (mode >> 1) % 12;
    velmora::fuzz::WriteFresh(folder, "GATEWAY.DAT", parts[1]);
    velmora::fuzz::WriteFresh(folder, "GATEWAY.IDX", parts[2]);
    velmora::fuzz::WriteFresh(folder, "GATEWAY.IND", parts[3]);

    const velmora::AddressEnv env{settings, log, 5242880};
    for (const velmora::LookupResult& r :
         {velmora::LookupUser(env, 1, name), velmora::LookupRecipient(env, 1, name)}) {
        Require(r.result >= velmora::LookupRefused);
    }

    const velmora::UserRecord record = velmora::ParseUserRecord(parts[1]);
    Require(record.UserName.size() <= velmora::UserNameSize);
    const int32_t limit = velmora::SizeClassLimit(record, settings.KestovaMode, 5242880);
    Require(limit >= 0);
    return 0;
}
