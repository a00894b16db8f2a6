// The life of a connection: listener, accept, connect-time checks and greeting, idle timer,
// disconnect and close.
#pragma once

#include <cstdint>

namespace velmora {

struct SessionEngine;

constexpr int kIdleMs = 30000;
constexpr int kTarpitMs = 15000;

class SessionTable {
  public:
    explicit SessionTable(SessionEngine& server) : server_(server) {}

    void OpenListener();
    void OnAccept();
    void OnConnect(int slot);
    void OnIdleTimeout(int slot);
    void OnDisconnect(int slot);

    void ResetSlot(int slot);
    void ResetTransaction(int slot);
    void CloseSession(int slot);
    // With a message for the router waiting and every session ended, the router is told.
    void NoticeRouterIfIdle();
    int CountSessionsFrom(uint32_t address) const;

    // Idle timer lengths; tests shorten them.
    int idleMs = kIdleMs;
    int tarpitMs = kTarpitMs;

  private:
    SessionEngine& server_;
};

}  // namespace velmora
