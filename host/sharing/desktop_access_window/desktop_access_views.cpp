#include "host/sharing/desktop_access_window/desktop_access_views.h"

#include "kit/wire/pairing_records.h"
#include "host/wording/linux_words.h"

namespace qm::host::desktop_window {

namespace {
constexpr const char* leftQuote = "\u201C";
constexpr const char* rightQuote = "\u201D";
}  // namespace

CardKind cardKind(bool offered, bool pending, bool viewing) {
    if (offered) return CardKind::offer;
    if (pending && viewing) return CardKind::controlRequest;
    if (pending) return CardKind::accessRequest;
    return CardKind::codeComparison;
}

CardKind cardKind(const desktop::DesktopSharing::Session& session) {
    return cardKind(session.offered.has_value(), session.pending, session.viewing);
}

CardTexts cardTexts(CardKind kind, const std::string& name, const std::string& offeredDisplay) {
    const std::string lead = std::string(leftQuote) + wording::givenName(name) + rightQuote;
    switch (kind) {
        case CardKind::offer:
            return {lead + " wants to show you its screen",
                    std::string("It\u2019s offering \u201C") + wording::givenName(offeredDisplay) +
                        "\u201D. Accept only if it shows this same code.",
                    {{CardButton::decline, "Decline"}, {CardButton::showScreen, "Show Its Screen", true}}};
        case CardKind::controlRequest:
            return {lead + " is asking to control this Mac",
                    "It can already see the screen. Control lets it use this Mac\u2019s keyboard and pointer.",
                    {{CardButton::stopSharing, "Stop Sharing"},
                     {CardButton::keepControl, "Keep Control"},
                     {CardButton::allowControl, "Allow Control", true, true}}};
        case CardKind::accessRequest:
            return {lead + " wants to see this Mac",
                    "Someone there confirmed the codes match. Choose what it may do.",
                    {{CardButton::decline, "Decline"},
                     {CardButton::allowControl, "Allow Control", false, true},
                     {CardButton::allowViewing, "Allow Viewing", true, true}}};
        case CardKind::codeComparison:
            break;
    }
    return {lead + " wants to see this Mac",
            "Check that it shows this same code. It asks for access once someone there confirms the codes match.",
            {{CardButton::decline, "Decline"}}};
}

bool cardShowsCode(CardKind kind, bool hasCode) { return hasCode && kind != CardKind::controlRequest; }

std::set<std::uint32_t> initialDisplays(const std::set<std::uint32_t>& allowed,
                                        const std::vector<wire::DisplayInfo>& displays) {
    if (!allowed.empty()) return allowed;
    if (displays.empty()) return {};
    return {displays.front().id};
}

std::string displayLabel(const wire::DisplayInfo& display) {
    return display.name + "  " + std::to_string(display.pixelWidth) + " \u00D7 " + std::to_string(display.pixelHeight);
}

bool isRequest(bool offered, bool pending, bool viewing) { return !viewing || pending || offered; }

bool isRequest(const desktop::DesktopSharing::Session& session) {
    return isRequest(session.offered.has_value(), session.pending, session.viewing);
}

std::optional<std::string> countdown(std::optional<std::chrono::system_clock::time_point> until,
                                     std::chrono::system_clock::time_point now) {
    if (!until || !(*until > now)) return std::nullopt;
    // Whole seconds left, rounded up, so the last second reads 0:00:01.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*until - now).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(left / 3600),
                  static_cast<long long>(left / 60 % 60), static_cast<long long>(left % 60));
    return std::string(text);
}

OfferPhase offerPhase(bool outgoing, bool sent, bool editing, const std::string& status) {
    if (outgoing) return sent ? OfferPhase::waiting : OfferPhase::compare;
    if (editing) return OfferPhase::form;
    if (status == "Connecting to the recipient\u2026") return OfferPhase::finding;
    if (!status.empty()) return OfferPhase::result;
    return OfferPhase::form;
}

bool offerSucceeded(const std::string& status) {
    static const std::string tail = "accepted the screen.";
    return status.size() >= tail.size() && status.compare(status.size() - tail.size(), tail.size(), tail) == 0;
}

std::string trimmed(const std::string& text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool canFindComputer(const std::string& address, std::optional<std::uint32_t> selected, bool paused) {
    return !trimmed(address).empty() && selected.has_value() && !paused;
}

std::optional<OfferEndpoint> offerEndpoint(const std::string& address,
                                           const std::function<std::optional<std::string>(const std::string&)>& linked) {
    const auto text = trimmed(address);
    if (text.empty()) return std::nullopt;
    const auto split = pairing::PairingInvite::splitAddress(text);
    OfferEndpoint endpoint;
    endpoint.host = split ? split->first : text;
    if (split) endpoint.port = split->second;
    if (linked) {
        if (auto overlay = linked(text)) endpoint.host = *overlay;
        else if (auto byHost = linked(endpoint.host)) endpoint.host = *byHost;
    }
    return endpoint;
}

}  // namespace qm::host::desktop_window
