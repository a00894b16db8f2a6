// Host services that record what the rules asked of the host, and an observer that records
// what the window would show.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/host_services.h"
#include "server/server_observer.h"

namespace velmora {

class FakeHost : public HostServices, public ServerObserver {
  public:
    struct Post {
        int64_t handle;
        uint32_t message;
        int32_t wParam;
        int32_t lParam;
        bool delivered;
    };
    struct Started {
        std::string program;
        std::vector<std::string> args;
    };

    // Title to handle of the windows that exist; a post reaches only a handle listed here.
    std::map<std::string, int64_t> windows;
    bool mailslotPresent = true;
    bool startSucceeds = true;
    bool minimized = false;

    std::vector<Post> posts;
    std::vector<std::string> mailslotMessages;  // only those a listener received
    std::vector<Started> started;
    std::vector<std::string> shownLines;
    // The event stream's view of the same: "<N>" + JournalText or the journal outcome line.
    std::vector<std::string> events;
    int beeps = 0;
    int findWindowCalls = 0;
    int logBoxChanges = 0;

    int64_t FindWindow(const std::string& title) override {
        ++findWindowCalls;
        auto it = windows.find(title);
        return it == windows.end() ? 0 : it->second;
    }
    bool PostMessage(int64_t handle, uint32_t message, int32_t wParam, int32_t lParam) override {
        bool delivered = false;
        for (const auto& [title, h] : windows) delivered = delivered || h == handle;
        posts.push_back({handle, message, wParam, lParam, delivered});
        return delivered;
    }
    bool WriteMailslot(const std::string& message) override {
        if (mailslotPresent) mailslotMessages.push_back(message);
        return mailslotPresent;
    }
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override {
        started.push_back({program, args});
        return startSucceeds;
    }
    void Beep() override { ++beeps; }
    void ShowLogLine(const std::string& windowLine) override { shownLines.push_back(windowLine); }
    void ShowLogText(int slot, const std::string& text, Severity severity) override {
        events.push_back(WithSeverity(severity, JournalText(slot, text)));
    }
    void ShowOutcome(const std::string& journalLine, Severity severity) override {
        events.push_back(WithSeverity(severity, journalLine));
    }
    void LogBoxChanged() override { ++logBoxChanges; }
    bool WindowMinimized() const override { return minimized; }

    std::vector<Post> DeliveredPosts() const {
        std::vector<Post> out;
        for (const Post& p : posts)
            if (p.delivered) out.push_back(p);
        return out;
    }
};

}  // namespace velmora
