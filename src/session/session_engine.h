// The parts of a run the session engine (table, interpreter, reception, login, protection
// adapter) works with, as references the server hands over once. The engine's files are one
// component; everything outside them gets narrower things.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "address/address_env.h"
#include "base/clock.h"
#include "base/host_services.h"
#include "base/settings.h"
#include "base/spool_committer.h"
#include "base/spool_file.h"
#include "protect/dnsbl_cache.h"
#include "protect/dos_policy.h"
#include "protect/greylist.h"
#include "protect/ip_lists.h"
#include "protect/shared_state.h"
#include "session/auth_login.h"
#include "session/command_interpreter.h"
#include "session/message_reception.h"
#include "session/protection.h"
#include "session/session.h"
#include "session/session_log.h"
#include "session/session_table.h"
#include "session/socket_port.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

constexpr int kSlotCount = 32;

struct SessionEngine {
    Clock& clock;
    HostServices& host;
    SocketPort& sockets;
    SpoolCommitter& committer;  // accepted messages are made durable through it
    Settings& settings;
    SmtpSettings& smtp;
    SpoolFolder& spool;
    StatCounters& stats;
    std::array<Session, kSlotCount>& slots;
    int& SlotsLoaded;
    bool& InboundPending;
    const bool& BusyMode;
    int& LastSaveHour;
    int& IdleSeconds;  // seconds since the last MAIL command
    SessionLog& log;

    SessionTable& table;
    MessageReception& reception;
    CommandInterpreter& interpreter;
    AuthLogin& auth;
    Protection& protection;
    Greylist& greylist;
    DosPolicy& dos;
    DnsblCache& dnsbl;
    std::unique_ptr<SpecialIpFile>& specialIp;
    SharedState*& shared;  // none without SharedState
    uint64_t& lastAskId;

    // The first connection refreshes the settings; an idle table saves the state at the hour.
    std::function<void()> RefreshSettings;
    std::function<void(bool full)> SaveState;

    Session* SessionAt(int slot) {
        return slot >= 0 && slot < kSlotCount ? &slots[static_cast<size_t>(slot)] : nullptr;
    }
    AddressEnv AddressEnvironment() { return AddressEnv{settings, log, smtp.MaxMailSize}; }
};

}  // namespace velmora
