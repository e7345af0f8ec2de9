// A "join my account" code as a computer reads it from a paste, a QR code or the computer link:
// what is read is the 64 bytes of two keys, written back as the same code (without the blanks
// around it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/rendezvous/account_join_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto code = qm::rendezvous::AccountJoinCode::parse(text);
    if (!code) return 0;
    const auto again = code->text();
    if (text.find(again) == std::string_view::npos) std::abort();
    const auto reread = qm::rendezvous::AccountJoinCode::parse(again);
    if (!reread || !(reread->board == code->board) || !(reread->key == code->key)) std::abort();
    return 0;
}
