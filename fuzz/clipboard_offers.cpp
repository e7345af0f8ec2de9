// The clipboard offers a compositor tells through clipboard control, as the clipboard keeps them:
// offers announced, their MIME types, an offer made the selection (or none), one dropped (the
// primary selection's). A selection's types are the offer's, each once, within the limit, never
// our own type, which says instead whether it is ours; the text type chosen is one of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/compositor_events.h"
#include "platform/clipboard_text/text_types.h"
#include "platform/wayland/clipboard_offers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Offers = qm::platform_wayland::ClipboardOffers<std::uintptr_t>;
    constexpr const char* own = "application/x-quillmere-selection";
    CompositorEvents events{data, size};
    Offers offers;
    std::uintptr_t next = 1;
    std::set<std::uintptr_t> kept;
    while (events.more()) {
        const auto event = events.byte();
        // An offer by its number: one announced, one not yet announced, or none (0).
        const std::uintptr_t offer = std::uintptr_t(events.byte()) % (next + 1);
        switch (event % 4) {
            case 0:
                offers.announced(next);
                kept.insert(next++);
                break;
            case 1: {
                // Our own type is the one the fuzzer would take longest to guess.
                const auto type = events.text();
                offers.type(offer, type == "~" ? own : type.c_str());
                break;
            }
            case 2: {
                const auto selection = offers.select(offer, own);
                kept.erase(offer);
                if (selection.types.size() > Offers::typeLimit) std::abort();
                std::set<std::string> distinct(selection.types.begin(), selection.types.end());
                if (distinct.size() != selection.types.size() || distinct.count(own)) std::abort();
                if (const auto chosen = qm::platform_clipboard::textTypeOf(selection.types))
                    if (!distinct.count(*chosen)) std::abort();
                break;
            }
            case 3:
                if (offers.forget(offer) != (kept.erase(offer) > 0)) std::abort();
                break;
        }
        if (offers.size() != kept.size()) std::abort();
    }
    std::size_t destroyed = 0;
    offers.clear([&](std::uintptr_t o) {
        if (!kept.count(o)) std::abort();
        ++destroyed;
    });
    if (destroyed != kept.size() || offers.size() != 0) std::abort();
    return 0;
}
