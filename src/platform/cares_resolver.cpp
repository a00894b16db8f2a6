// c-ares tells which sockets it wants watched; the notifiers hand it their events and a timer its
// retries, so a silent server costs the event loop nothing. The bound timer is the last guard.
#include "platform/cares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <algorithm>

namespace velmora {

namespace {

// At most five digits are allowed, so the value cannot overflow, and 0 and 65536 to 99999 are
// refused.
bool ValidPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool ValidAddress(int family, const std::string& text) {
    // 16 bytes hold an IPv6 address, the larger of the two.
    unsigned char buffer[16];
    return ::inet_pton(family, text.c_str(), buffer) == 1;
}

// "ADDR", "ADDR:PORT", "[V6ADDR]:PORT" or a bare IPv6 address; c-ares alone accepts more.
bool ValidServer(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || !ValidAddress(AF_INET6, text.substr(1, close - 1)))
            return false;
        const std::string rest = text.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && ValidPort(rest.substr(1)));
    }
    if (std::count(text.begin(), text.end(), ':') > 1) return ValidAddress(AF_INET6, text);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return ValidAddress(AF_INET, text);
    return ValidAddress(AF_INET, text.substr(0, colon)) && ValidPort(text.substr(colon + 1));
}

void SocketStateCallback(void* data, ares_socket_t socket, int readable, int writable) {
    static_cast<CaresResolver*>(data)->OnSocketState(socket, readable != 0, writable != 0);
}

void AnswerCallback(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
    static_cast<CaresResolver*>(arg)->OnAnswer(status, answer, length);
}

}  // namespace

CaresResolver::CaresResolver(const std::string& server, std::chrono::milliseconds timeBound)
    : timeBound_(std::max(timeBound, std::chrono::milliseconds(1))) {
    retryTimer_.setSingleShot(true);
    boundTimer_.setSingleShot(true);
    QObject::connect(&retryTimer_, &QTimer::timeout,
                     [this] { Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    QObject::connect(&boundTimer_, &QTimer::timeout, [this] {
        boundPassed_ = true;
        if (channel_ != nullptr) ares_cancel(channel_);  // answers with ARES_ECANCELLED
    });
    // An unusable server or a failed start leaves channel_ null, and every Lookup then answers
    // Failed at once.
    if (!server.empty() && !ValidServer(server)) return;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
    // This is set only after a successful init, so the destructor's cleanup pairs with it.
    libraryStarted_ = true;

    // Two tries, the second with c-ares' doubled wait, fill the time bound.
    ares_options options{};
    // For example, a 3000 ms bound gives a 1000 ms first try, and any bound below 3 ms still gets
    // 1 ms.
    options.timeout = std::max(1, static_cast<int>(timeBound_.count() / 3));
    options.tries = 2;
    options.sock_state_cb = SocketStateCallback;
    options.sock_state_cb_data = this;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options,
                          ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB) !=
        ARES_SUCCESS)
        return;
    if (!server.empty() && ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return;
    }
    channel_ = channel;
}

CaresResolver::~CaresResolver() {
    done_ = nullptr;  // destroying the channel answers the query that is out: nobody hears it
    if (channel_ != nullptr) ares_destroy(channel_);
    watched_.clear();
    retired_.clear();
    if (libraryStarted_) ares_library_cleanup();
}

void CaresResolver::Lookup(const std::string& hostName, Done done) {
    // One query runs at a time. A second Lookup, like one with an empty name or no channel, is
    // answered Failed inside this call while the first keeps going.
    if (channel_ == nullptr || hostName.empty() || done_) {
        done(DnsAnswer{DnsAnswer::Kind::Failed, {}});
        return;
    }
    done_ = std::move(done);
    // Reset so that a cancel counts as a timeout only once this query's bound has passed.
    boundPassed_ = false;
    boundTimer_.start(timeBound_);
    // The name is taken as it stands: search domains could turn a miss into a false listing.
    ares_query(channel_, hostName.c_str(), ns_c_in, ns_t_a, AnswerCallback, this);
    // The timer is armed right away, since no socket event may ever come to drive the first retry.
    ArmRetryTimer();
}

void CaresResolver::Cancel() {
    if (!done_) return;
    // done_ is cleared before ares_cancel, so the ECANCELLED answer reaches Deliver with no
    // callback to run.
    done_ = nullptr;
    boundTimer_.stop();
    retryTimer_.stop();
    ares_cancel(channel_);
}

void CaresResolver::OnSocketState(int socket, bool readable, bool writable) {
    // operator[] makes the entry on the first notice about a socket.
    Watch& watch = watched_[socket];
    auto arm = [this, socket](std::unique_ptr<QSocketNotifier>& notifier, bool wanted,
                              QSocketNotifier::Type type) {
        if (!wanted) {
            // This may run inside the notifier's own signal: it is only silenced here.
            if (notifier) {
                notifier->setEnabled(false);
                // The notifier is moved aside rather than destroyed, and Process frees it at the
                // start of its next run.
                retired_.push_back(std::move(notifier));
            }
            return;
        }
        if (notifier) return;
        notifier = std::make_unique<QSocketNotifier>(socket, type);
        const bool read = type == QSocketNotifier::Read;
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, socket, read] {
            Process(read ? socket : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : socket);
        });
    };
    arm(watch.read, readable, QSocketNotifier::Read);
    arm(watch.write, writable, QSocketNotifier::Write);
    // Any notifier of this entry was moved to retired_ above, so erasing the entry destroys none.
    if (!readable && !writable) watched_.erase(socket);
}

void CaresResolver::OnAnswer(int status, unsigned char* answer, int length) {
    DnsAnswer result;
    if (status == ARES_SUCCESS && answer != nullptr && length > 0) {
        ares_addrttl records[16];
        int count = 16;
        if (ares_parse_a_reply(answer, length, nullptr, records, &count) == ARES_SUCCESS &&
            count > 0) {
            result.kind = DnsAnswer::Kind::Addresses;
            // At most 16 records are read, and count comes back as the number found. Addresses are
            // stored in host byte order.
            for (int i = 0; i < count; ++i)
                result.addresses.push_back(ntohl(records[i].ipaddr.s_addr));
        }
    } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
        result.kind = DnsAnswer::Kind::NoSuchName;
    } else if (status == ARES_ETIMEOUT || (status == ARES_ECANCELLED && boundPassed_)) {
        result.kind = DnsAnswer::Kind::TimedOut;
    }
    // ECANCELLED counts as timed out only when the bound timer cancelled. Any other outcome keeps
    // DnsAnswer's default kind, including a successful reply without A records.
    Deliver(result);
}

void CaresResolver::Deliver(const DnsAnswer& answer) {
    boundTimer_.stop();
    retryTimer_.stop();
    // The callback is taken out and cleared before the call, since a moved-from std::function need
    // not be empty and the callback may start the next Lookup.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(answer);
}

void CaresResolver::Process(int readable, int writable) {
    if (channel_ == nullptr) return;
    retired_.clear();  // none of them is signalling now: they were disabled
    // When the retry timer calls, both sockets are ARES_SOCKET_BAD, so c-ares only handles its
    // timeouts.
    ares_process_fd(channel_, readable, writable);
    ArmRetryTimer();
}

void CaresResolver::ArmRetryTimer() {
    if (!done_) {
        retryTimer_.stop();
        return;
    }
    timeval wait{};
    // ares_timeout gives the wait until c-ares' next deadline, or null when nothing is pending.
    const timeval* next = ares_timeout(channel_, nullptr, &wait);
    if (next == nullptr) {
        retryTimer_.stop();
        return;
    }
    // The wait is rounded up to whole milliseconds so the timer never fires before the deadline,
    // e.g. 1 s and 1500 µs give 1002 ms.
    retryTimer_.start(static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000));
}

}  // namespace velmora
