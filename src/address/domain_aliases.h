// The gateway's own domains and its alias tables in GATEWAY.INI and PELLICK.INI, read afresh on
// every call.
#pragma once

#include <string>
#include <string_view>

#include "address/address_env.h"

namespace velmora {

// Results of CheckLocalDomain.
enum DomainKind : int {
    OutsideDomain = 0,
    LocalDomainS = 1,  // local, but not counted as the server's own (option S in [Domains])
    LocalDomain = 2,
};

DomainKind CheckLocalDomain(const AddressEnv& env, std::string_view domain);

// The alias of a recipient address, or empty text. First edition: the value of the first
// [ToAlias] key found anywhere in the address. Second edition: "sub.ACCOUNT@" + ServerName when
// PELLICK.INI maps the address's domain to an account whose subscription file lists it.
std::string ResolveToAlias(const AddressEnv& env, std::string_view address);

// The filter tables.
enum AliasTableKind : int {
    SubjectTable = 0,  // [SubjectAlias], look-alike folding
    FromTable = 1,     // [FromAlias], upper case
    HeaderTable = 2,   // [HeaderAlias], upper case
};

// Verdicts of MatchAliasTable.
enum AliasVerdict : int {
    NoVerdict = 0,
    SpamVerdict = 1,     // SPAM or REJECT
    DiscardVerdict = 2,  // NULL
    ExemptVerdict = 3,   // NOSPAM, or a path value in [FromAlias]
};

AliasVerdict MatchAliasTable(const AddressEnv& env, AliasTableKind kind, std::string_view text);

}  // namespace velmora
