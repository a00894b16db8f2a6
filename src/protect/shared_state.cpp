// The store's address from its settings key, redis://HOST:PORT/DB or unix:PATH?db=N, with a
// reason for the first part that is wrong; credentials in the address are refused.
#include "protect/shared_state.h"

#include <cctype>

namespace velmora {

namespace {

// A decimal number of at most five digits, within [low, high].
std::optional<int> Number(const std::string& text, int low, int high) {
    // Allowing at most five digits keeps the value below 100000, so int cannot overflow. Signs and
    // blanks are refused as non-digits.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SharedStateTarget> ParseSharedStateKey(const std::string& text, std::string* error) {
    SharedStateTarget target;
    // The reason is written only when the caller passed somewhere to put it.
    const auto fail = [error](const std::string& why) -> std::optional<SharedStateTarget> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (text.rfind("unix:", 0) == 0) {
        std::string path = text.substr(5);
        // In "unix:/run/store.sock?db=3" the database is 3 and the path is cut to
        // "/run/store.sock".
        const size_t query = path.find("?db=");
        if (query != std::string::npos) {
            const std::optional<int> db = Number(path.substr(query + 4), 0, 65535);
            if (!db) return fail("the database after ?db= is not a number");
            target.database = *db;
            path.resize(query);
        }
        // A relative path, or nothing before "?db=", is refused.
        if (path.empty() || path.front() != '/') return fail("unix: needs an absolute socket path");
        target.socketPath = path;
        return target;
    }
    if (text.rfind("redis://", 0) != 0) return fail("neither redis://HOST:PORT/DB nor unix:PATH");
    std::string rest = text.substr(8);
    // The first "/" ends the host part. An empty database after it leaves the target's database as
    // it was.
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        if (!db.empty()) {
            const std::optional<int> number = Number(db, 0, 65535);
            if (!number) return fail("the database after / is not a number");
            target.database = *number;
        }
        rest.resize(slash);
    }
    // The "@" check comes after the database is cut off, so an "@" in the database has already
    // failed as a non-number.
    if (rest.find('@') != std::string::npos)
        return fail("credentials in the address are not supported");
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        const std::optional<int> port = Number(rest.substr(colon + 1), 1, 65535);
        if (!port) return fail("the port is not a number from 1 to 65535");
        target.port = *port;
        rest.resize(colon);
    }
    if (rest.empty()) return fail("no host");
    // Only letters, digits, '.', '-' and '_' may make up the host, so a bracketed IPv6 address is
    // refused.
    for (char c : rest)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return fail("the host is not a name or an IPv4 address");
    target.host = rest;
    return target;
}

}  // namespace velmora
