// The "join my account" code: what one of the person's computers gives another so that both use
// one account, the account's board key (its zone on the relay's note board) and its network key,
// as "quillmere-account:1:" and the 64 bytes in unpadded URL-safe Base64. A secret: never logged.
// A value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/rendezvous/rendezvous.h"

namespace qm::rendezvous {

struct AccountJoinCode {
    static constexpr std::string_view prefix = "quillmere-account:1:";

    PresenceSecret board;
    PresenceSecret key;

    // The code in a text, blanks around it allowed; none for anything else.
    static std::optional<AccountJoinCode> parse(std::string_view text);
    std::string text() const;
};

}  // namespace qm::rendezvous
