// A computer invite text as a person pastes it or a QR code holds it. An invite that is read must
// write a text that reads back as the same invite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/pairing/computer_invite.h"

using qm::pairing::ComputerInvite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A fixed "now" so that the seeds' expiries stay inside the window.
    const qm::coding::Date now{820'000'000};
    auto invite = ComputerInvite::parse(text, now);
    if (!invite) return 0;
    if (invite->host.size() != 32 || invite->secret.size() != 32 || invite->port == 0) std::abort();
    const auto back = ComputerInvite::parse(invite->text(), now);
    if (!back || !(*back == *invite)) std::abort();
    (void)invite->room();
    return 0;
}
