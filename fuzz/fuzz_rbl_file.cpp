// The start-up loader of SMTP.RBL, the DNS block list cache, on any file bytes: no crash, and
// the count it reports is the number of entries it filled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "protect/dnsbl_cache.h"
#include "started_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::EngineHarness& h = velmora::fuzz::StartedServer();
    velmora::fuzz::WriteFresh(h.folder, "SMTP.RBL",
                              std::string(reinterpret_cast<const char*>(data), size));
    // The loader ignores a file older than four days by the server's clock (local time, which
    // is UTC in the harness).
    std::filesystem::last_write_time(h.server.settings.RblCacheFile,
                                     std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                         std::chrono::seconds(h.clock.Now()))));
    h.server.dnsbl.Load();

    int filled = 0;
    for (const velmora::RblEntry& e : h.server.dnsbl.Entries()) filled += e.address != 0 ? 1 : 0;
    velmora::fuzz::Require(h.server.dnsbl.Count() == filled);
    return 0;
}
