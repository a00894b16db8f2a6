// The lookup polls the channel's sockets in place: the engine asks on the event thread and
// expects the answer at once, so the time bound is the only guard against a silent server.
#include "platform/cares_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velmora {

namespace {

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

struct Query {
    bool done = false;
    bool found = false;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
    auto* query = static_cast<Query*>(arg);
    query->done = true;
    if (status != ARES_SUCCESS || answer == nullptr || length <= 0) return;
    ares_addrttl addresses[4];
    int count = 4;
    query->found =
        ares_parse_a_reply(answer, length, nullptr, addresses, &count) == ARES_SUCCESS && count > 0;
}

}  // namespace

CaresResolver::CaresResolver(const std::string& server, std::chrono::milliseconds timeBound)
    : timeBound_(std::max(timeBound, std::chrono::milliseconds(1))) {
    if (!server.empty() && !ValidServer(server)) return;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
    libraryStarted_ = true;

    // Two tries, the second with c-ares' doubled wait, fill the time bound.
    ares_options options{};
    options.timeout = std::max(1, static_cast<int>(timeBound_.count() / 3));
    options.tries = 2;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
        return;
    if (!server.empty() && ares_set_servers_ports_csv(channel, server.c_str()) != ARES_SUCCESS) {
        ares_destroy(channel);
        return;
    }
    channel_ = channel;
}

CaresResolver::~CaresResolver() {
    if (channel_ != nullptr) ares_destroy(channel_);
    if (libraryStarted_) ares_library_cleanup();
}

bool CaresResolver::Resolves(const std::string& hostName) {
    if (channel_ == nullptr || hostName.empty()) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeBound_;

    Query query;
    // The name is taken as it stands: search domains could turn a miss into a false listing.
    ares_query(channel_, hostName.c_str(), ns_c_in, ns_t_a, OnAnswer, &query);
    while (!query.done) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ares_cancel(channel_);  // calls OnAnswer with ARES_ECANCELLED
            break;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> watched;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events != 0) watched.push_back(pollfd{sockets[i], events, 0});
        }
        timeval maxWait{static_cast<time_t>(left / 1000),
                        static_cast<suseconds_t>(left % 1000 * 1000)};
        timeval wait{};
        const timeval* chosen = ares_timeout(channel_, &maxWait, &wait);
        const long waitMs = chosen->tv_sec * 1000 + (chosen->tv_usec + 999) / 1000;
        const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(waitMs));
        if (ready < 0) {
            if (errno == EINTR) continue;
            ares_cancel(channel_);
            break;
        }
        if (ready == 0) {
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries, time-outs
            continue;
        }
        for (const pollfd& p : watched) {
            if (query.done) break;
            const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (p.revents & POLLOUT) != 0;
            if (readable || writable)
                ares_process_fd(channel_, readable ? p.fd : ARES_SOCKET_BAD,
                                writable ? p.fd : ARES_SOCKET_BAD);
        }
    }
    return query.found;
}

}  // namespace velmora
