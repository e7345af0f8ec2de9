// The grants file ("me" and a grant book state) and the members of the private network that
// its book admits: devices with a valid private-network grant and a network key.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grants/book.h"

namespace quillmere_net::membership {

struct Member {
    std::optional<std::uint64_t> expires;
    std::string name;
    std::string key;  // the device's network key, 64 lower-case hex digits
    std::vector<std::string> ports;
    bool owner = false;
};

struct GrantsFile;

// A grants file, or "bad grants file: " and the reader's message.
struct ParsedGrantsFile;

struct GrantsFile {
    grants::Key me;
    grant_book::BookState state;

    static ParsedGrantsFile parse(std::string_view text);

    std::vector<Member> members(std::uint64_t now) const;
};

struct ParsedGrantsFile {
    std::optional<GrantsFile> file;
    std::string error;
};

std::vector<Member> members(const grant_book::Book& book);

}  // namespace quillmere_net::membership
