// The relay's room book driven by what links ask for: each operation of the input joins a new
// link to a room (name and role from the input, the role as the header text a link sends) or
// takes an earlier link out. After every step partners must name each other, and replaced or
// orphaned links must be gone from the book.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/rooms/room_book.h"

using namespace qm::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RoomBook book;
    std::vector<LinkId> links;
    LinkId next = 1;
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        const std::uint8_t op = byte();
        if (op & 1) {
            const std::size_t name_length = std::min<std::size_t>(op >> 5, size - at);
            const std::string room(reinterpret_cast<const char*>(data) + at, name_length);
            at += name_length;
            const std::size_t role_length = std::min<std::size_t>((op >> 1) & 7, size - at);
            const std::string_view role_text(reinterpret_cast<const char*>(data) + at, role_length);
            at += role_length;
            auto role = parse_role(role_text);
            if (!role) role = (op & 16) ? Role::host : Role::client;
            const LinkId link = next++;
            auto outcome = book.join(room, *role, link);
            links.push_back(link);
            for (auto gone : {outcome.replaced, outcome.orphaned}) {
                if (!gone) continue;
                if (book.partner(*gone)) std::abort();
                std::erase(links, *gone);
                (void)book.leave(*gone);  // the server closes it; leaving twice must be harmless
            }
            if (outcome.partner && book.partner(*outcome.partner) != link) std::abort();
        } else if (!links.empty()) {
            const std::size_t pick = byte() % links.size();
            const LinkId link = links[pick];
            links.erase(links.begin() + static_cast<std::ptrdiff_t>(pick));
            if (auto partner = book.leave(link)) {
                if (book.partner(*partner)) std::abort();
                std::erase(links, *partner);
                (void)book.leave(*partner);
            }
        }
        for (LinkId link : links) {
            if (auto partner = book.partner(link); partner && book.partner(*partner) != link) std::abort();
        }
        if (book.link_count() > links.size() || book.room_count() > book.link_count()) std::abort();
    }
    return 0;
}
