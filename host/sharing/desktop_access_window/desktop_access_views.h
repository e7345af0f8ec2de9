// What the Desktop Access and Share My Screen windows show, decided without widgets: the kind of
// a request card and its texts, the first choice of displays, which sessions are requests, the
// step of the offer window, and where an offer goes.
#pragma once

#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "kit/wire/screen_types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::host::desktop_window {

enum class CardKind { offer, controlRequest, accessRequest, codeComparison };
enum class CardButton { decline, stopSharing, keepControl, allowControl, allowViewing, showScreen };

CardKind cardKind(bool offered, bool pending, bool viewing);
CardKind cardKind(const desktop::DesktopSharing::Session& session);

struct CardButtonText {
    CardButton action;
    std::string label;
    bool primary = false;
    bool needsDisplays = false;  // disabled while no display is chosen
};

struct CardTexts {
    std::string title;
    std::string detail;
    std::vector<CardButtonText> buttons;  // left to right
};

// `name` is the peer's name as shown; `offeredDisplay` the offered screen's name.
CardTexts cardTexts(CardKind kind, const std::string& name, const std::string& offeredDisplay);
// Whether the comparison code shows on a card of this kind.
bool cardShowsCode(CardKind kind, bool hasCode);
// The displays ticked when a question (pending) comes: those already allowed, else the first.
std::set<std::uint32_t> initialDisplays(const std::set<std::uint32_t>& allowed,
                                        const std::vector<wire::DisplayInfo>& displays);
// "Studio Display  5120 × 2880".
std::string displayLabel(const wire::DisplayInfo& display);
// A session waits for an answer (a card) rather than being a connected row.
bool isRequest(bool offered, bool pending, bool viewing);
bool isRequest(const desktop::DesktopSharing::Session& session);
// The time left to answer as "0:01:59"; nothing when there is no deadline or it has passed.
std::optional<std::string> countdown(std::optional<std::chrono::system_clock::time_point> until,
                                     std::chrono::system_clock::time_point now);

// The offer window.
enum class OfferPhase { compare, waiting, form, finding, result };
OfferPhase offerPhase(bool outgoing, bool sent, bool editing, const std::string& status);
bool offerSucceeded(const std::string& status);
// Whether "Find Computer" may start an offer.
bool canFindComputer(const std::string& address, std::optional<std::uint32_t> selected, bool paused);
std::string trimmed(const std::string& text);

// Where an offer typed as `address` goes: the linked computer of that name (the whole text, then
// its host part) at its overlay address, else the typed host; the port is the typed one or 47021.
struct OfferEndpoint {
    std::string host;
    std::uint16_t port = 47021;
};
std::optional<OfferEndpoint> offerEndpoint(const std::string& address,
                                           const std::function<std::optional<std::string>(const std::string&)>& linked);

}  // namespace qm::host::desktop_window
