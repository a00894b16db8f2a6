// Writes GATEWAY.DAT and its index files, as the gateway's account tools do, from a list of
// users or from the readable description format of docs/user-directory.md. Used by the tests
// and by tools/make_user_directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct DirectoryExtension {
    uint8_t type = 7;
    uint16_t flags = 0;  // the word at offset 61 (type 7 only)
};

struct DirectoryUser {
    std::string name;  // stored exactly as given; the gateway's tools store upper case
    std::string password;
    bool scramble = true;  // store the password scrambled with the key
    uint16_t flags = 0;
    uint8_t extraFlags = 0;
    uint16_t accountDate = 0;
    uint8_t accountDateShort = 0;
    std::string route;
    std::vector<DirectoryExtension> extensions;  // written as the records after the user's
    std::optional<uint8_t> extCount;             // default: 0x80 + the number of extensions
};

// Packs a year (2001 to 2128) and month into AccountDate, and into AccountDateShort.
uint16_t PackAccountDate(int year, int month);
uint8_t PackAccountDateShort(int year, int month);

// The size-class bits of Flags for one of the class limits (150000, 750000, 7500000, 14000000,
// 40000, 3000000); nothing for any other value.
std::optional<uint16_t> SizeClassFlags(int32_t limit);

// One 128-byte user record; nothing (and the reason in *error) when a field does not fit or a
// password cannot be stored so that it reads back.
std::optional<std::string> EncodeUserRecord(const DirectoryUser& user, uint8_t key,
                                            std::string* error);
std::string EncodeExtensionRecord(const DirectoryExtension& extension);

// An index file from the record numbers of each of the 256 slots; wide gives the 32-bit entries
// of GATEWAY.IND, otherwise the 16-bit entries of GATEWAY.IDX.
using IndexSlots = std::array<std::vector<uint32_t>, 256>;
std::string EncodeIndex(const IndexSlots& slots, bool wide);

struct UserDirectoryFiles {
    std::string dat;
    std::string idx;  // GATEWAY.IDX
    std::string ind;  // GATEWAY.IND
    IndexSlots slots;
};

// Lays the users out record after record (each followed by its extensions) and indexes each
// under the slot of its name in upper case.
std::optional<UserDirectoryFiles> BuildUserDirectory(const std::vector<DirectoryUser>& users,
                                                     uint8_t key, std::string* error);

// Writes GATEWAY.DAT and the chosen index files into folder (which ends with "/"), each
// replaced atomically.
bool WriteUserDirectory(const std::string& folder, const UserDirectoryFiles& files, bool withIdx,
                        bool withInd, std::string* error);

// Reads the description format: one user a line, the name followed by fields. Errors name the
// line.
std::optional<std::vector<DirectoryUser>> ParseUserDescription(std::string_view text,
                                                               std::string* error);

}  // namespace velmora
