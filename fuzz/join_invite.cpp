// Computer invites as a person pastes them: the whole text (prefix, Base64, JSON) when the
// input starts with the prefix, else the input taken as the invite's JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/join/invite.h"
#include "daemon/join/names.h"

using namespace quillmered::join;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with(invite_prefix)) {
        (void)read_invite_text(valid_utf8(in) ? trim_white_space(in) : std::string(in));
    } else {
        auto invite = read_computer_invite(in);
        if (invite && invite->address) (void)local_address(invite->address, {});
        (void)name_ok(in, true);
    }
    return 0;
}
