// Readers of the grant book's records (request, book state, invitation, grants file) with the
// core's record reader. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grants/book.h"
#include "core/json/reader.h"

namespace quillmere_net::grant_book {

struct Invitation {
    grants::Subject subject;
    grants::Targets targets;
    grants::Permissions permissions;
    std::vector<std::string> ports;
    grants::Role role = grants::Role::member;
    std::optional<std::uint64_t> expires;
};

struct Request {
    std::string op;
    BookState state;
    Key me;
    std::uint64_t now = 0;
    std::optional<Id> network;
    std::optional<std::vector<Key>> owners;
    std::optional<std::string> text;
    std::optional<Invitation> invitation;
    std::optional<Id> grant;
    std::optional<Key> device;
    std::optional<std::uint64_t> until;
};

json::Read<Request> read_request(std::string_view text);

// Reads a BookState value at the reader's place (used by the grants file too).
BookState read_book_state(json::Reader& r);
Key read_key(json::Reader& r);

}  // namespace quillmere_net::grant_book
