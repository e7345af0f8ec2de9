// What the host server reads from outside besides the channels' own formats: the name a peer
// gives (shown, logged and stored, and set into the windows' sentences as given), the machine's
// name file and the user's folder settings, and the trusted-device list an earlier version left
// in the settings. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/server/sessions/peer_name.h"
#include "host/server/sessions/system_names.h"
#include "host/wording/linux_words.h"
#include "kit/channel/trusted_peer.h"
#include "kit/text/text_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            const auto shown = qm::host::server::shownPeerName(text);
            const auto points = qm::text::codePoints(shown);
            if (!points) std::abort();
            for (char32_t c : *points) {
                if (qm::text::isControlOrFormat(c)) std::abort();
            }
            if (qm::text::characters(shown)->size() > qm::host::server::shownNameLimit) std::abort();
            if (qm::host::server::shownPeerName(shown) != shown) std::abort();
            // In a window's sentence the name stays as given and only the sentence is reworded.
            namespace wording = qm::host::wording;
            const auto sentence =
                wording::linuxWords("\u201c" + wording::givenName(shown) + "\u201d tried to pair with this Mac.");
            if (wording::holdsForeignWords(sentence)) std::abort();
            const auto read = wording::withoutNameMarks(sentence);
            if (!shown.empty() && read != "\u201c" + shown + "\u201d tried to pair with this computer.") std::abort();
            // Raw text with stray marks is reworded without harm.
            (void)wording::withoutNameMarks(wording::linuxWords(text));
            break;
        }
        case 1: {
            (void)qm::host::server::assignedValue(text, "XDG_DOWNLOAD_DIR");
            if (qm::host::server::computerName(text, std::nullopt).empty()) std::abort();
            break;
        }
        case 2: {
            const auto peers = qm::coding::decode<std::vector<qm::channel::TrustedPeer>>(std::span(data + 1, size - 1));
            if (!peers) break;
            const auto written = qm::coding::encode(*peers);
            if (!written) std::abort();
            const auto again = qm::coding::decode<std::vector<qm::channel::TrustedPeer>>(*written);
            if (!again || *again != *peers) std::abort();
            break;
        }
    }
    return 0;
}
