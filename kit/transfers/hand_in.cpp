/*
 * Offers files named by a local program to a connected phone, asking the user through dialogs on
 * the way. sendFiles filters the paths and spawns run, which waits a little for a phone, has the
 * dialogs built by the static helpers, shows each through ask and finally queues the paths in the
 * outgoing transfers. Every co_await may outlast this object or change who is connected, so run
 * checks alive before it touches self again and looks the phone up once more at the end.
 */
#include "kit/transfers/hand_in.h"

#include "kit/text/text_rules.h"

#include <filesystem>

namespace qm::transfers {

namespace {

// File names, paths and devices' names stand in the dialogs' sentences set apart
// (text::isolated), so that the host's windows show them as given.
std::string quotedName(const std::string& path) {
    std::filesystem::path p(path);
    // A path with a trailing slash has an empty file name: "/home/docs/" is first reduced to
    // "/home/docs" and then shows as "docs".
    if (p.filename().empty()) p = p.parent_path();
    return "\u201C" + text::isolated(p.filename().string()) + "\u201D";
}

// At most this many paths are listed in the confirmation; the rest are counted.
constexpr std::size_t listedPaths = 8;

}  // namespace

HandIn::HandIn(runtime::Executor& executor, std::shared_ptr<OutgoingTransfers> transfers, HandInHost host)
    : executor_(executor), transfers_(std::move(transfers)), host_(std::move(host)) {}

// Three names read "a, b, and c", two read "a and b". Names are inserted as given, so callers
// isolate them first.
std::string HandIn::joined(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
    return out + "and " + names.back();
}

HandInDialog HandIn::confirmation(const std::vector<std::string>& paths, const std::optional<std::string>& phone) {
    HandInDialog dialog;
    dialog.kind = HandInDialog::Kind::confirm;
    const std::string what = paths.size() == 1 ? quotedName(paths[0]) : std::to_string(paths.size()) + " items";
    dialog.title = "Send " + what + " to " + (phone ? text::isolated(*phone) : std::string("a phone")) + "?";
    dialog.message = "A program on this computer asked Quillmere Host to send:";
    for (std::size_t i = 0; i < paths.size() && i < listedPaths; ++i) dialog.message += "\n" + text::isolated(paths[i]);
    // With ten paths, eight are listed and the last line reads "and 2 more".
    if (paths.size() > listedPaths) dialog.message += "\nand " + std::to_string(paths.size() - listedPaths) + " more";
    // run takes index 0 as consent, so "Send" has to stay first.
    dialog.choices = {"Send", "Don't Send"};
    return dialog;
}

HandInDialog HandIn::phoneChoice(const std::vector<std::string>& paths, const std::vector<FileReceivingPhone>& phones) {
    HandInDialog dialog;
    dialog.kind = HandInDialog::Kind::choosePhone;
    dialog.title = paths.size() == 1 ? "Send " + quotedName(paths[0]) + " to which device?"
                                     : "Send " + std::to_string(paths.size()) + " items to which device?";
    dialog.message = "Each of these is connected to this computer right now.";
    // Choices keep the order of phones, because run uses the answer as an index into that same
    // list.
    for (const auto& phone : phones) dialog.choices.push_back(phone.name);
    return dialog;
}

HandInDialog HandIn::noPhone(const std::vector<std::string>& connectedNames, const std::string& computerName) {
    HandInDialog dialog;
    dialog.kind = HandInDialog::Kind::noPhone;
    std::vector<std::string> names;
    for (const auto& name : connectedNames) names.push_back(text::isolated(name));
    // Nobody connected, or devices connected whose Quillmere cannot take files yet: each its own
    // title, so that a connected phone is never said to be missing.
    if (names.empty()) {
        dialog.title = "No phone is connected to this computer";
        dialog.message = "Open Quillmere on your phone or tablet and connect to \u201C" + text::isolated(computerName) +
                         "\u201D, then try again.";
        return dialog;
    }
    dialog.title = names.size() == 1 ? "\u201C" + names[0] + "\u201D can\u2019t receive files"
                                     : "No connected device can receive files";
    dialog.message = "Update Quillmere on " + joined(names) + (names.size() == 1 ? " to send files to it." : " to send files to them.");
    return dialog;
}

void HandIn::sendFiles(std::vector<std::string> paths, bool confirm) {
    // Only absolute paths are kept. If none is left, the request ends without a dialog.
    std::erase_if(paths, [](const std::string& path) { return path.empty() || path.front() != '/'; });
    if (paths.empty()) return;
    runtime::spawn(executor_, run(transfers_, this, std::move(paths), confirm));
}

std::optional<FileReceivingPhone> HandIn::current(const std::string& device) const {
    for (auto& phone : host_.phones()) {
        if (phone.id == device) return phone;
    }
    return std::nullopt;
}

// Gives the index of the chosen entry, or nothing when no presenter is set or no answer came;
// callers treat both as a refusal.
runtime::Task<std::optional<std::size_t>> HandIn::ask(HandInDialog dialog) {
    if (!present_) co_return std::nullopt;
    auto answering = runtime::awaitCallback<std::optional<std::size_t>>(
        [this, dialog](std::function<void(std::optional<std::size_t>)> done) { present_(dialog, done); });
    auto answer = co_await answering;
    // Two layers of optional become one: the outer is empty when the wait ended without an answer,
    // the inner when the dialog gave none.
    co_return answer ? *answer : std::nullopt;
}

runtime::Task<void> HandIn::run(std::weak_ptr<OutgoingTransfers> weakTransfers, HandIn* self,
                                std::vector<std::string> paths, bool confirm) {
    // A weak reference held by the coroutine itself, so it can tell after a suspension whether
    // self still exists.
    std::weak_ptr<bool> alive = self->alive_;
    auto phones = self->host_.phones();
    if (phones.empty()) {
        const auto now = self->executor_.now();
        // Remembers the first request that found no phone and is not moved by later ones. Requests
        // within waitWindow of it wait for a phone to connect; after that, the notice appears
        // without delay.
        if (!self->firstMiss_) self->firstMiss_ = now;
        if (now - *self->firstMiss_ < waitWindow) {
            for (int i = 0; i < phoneWaits && phones.empty(); ++i) {
                const bool slept = co_await runtime::sleepFor(phoneWaitStep);
                // alive is tested before the next line reads self->host_, as the object may have
                // gone during the sleep.
                if (!slept || alive.expired()) co_return;
                phones = self->host_.phones();
            }
        }
    }
    if (phones.empty()) {
        auto notice = self->ask(noPhone(self->host_.connectedNames(), self->host_.computerName()));
        co_await std::move(notice);
        co_return;
    }
    if (confirm) {
        // A phone is named only when it is the sole candidate; with several, the title says "a
        // phone" and the choice follows in its own dialog.
        const auto named = phones.size() == 1 ? std::optional(phones[0].name) : std::nullopt;
        auto asking = self->ask(confirmation(paths, named));
        const auto agreed = co_await std::move(asking);
        // No answer and "Don't Send" both differ from 0 and stop here.
        if (alive.expired() || agreed != std::size_t(0)) co_return;
    }
    FileReceivingPhone chosen = phones[0];
    if (phones.size() > 1) {
        auto choosing = self->ask(phoneChoice(paths, phones));
        const auto choice = co_await std::move(choosing);
        // The bounds check guards the index below against an answer outside the list. phones is
        // still the list the dialog showed, so the index fits even if connections changed
        // meanwhile.
        if (alive.expired() || !choice || *choice >= phones.size()) co_return;
        chosen = phones[*choice];
    }
    // The coroutine holds the transfers weakly so that a dialog left open does not keep them
    // alive; if they are gone, nothing is sent.
    auto transfers = weakTransfers.lock();
    if (!transfers) co_return;
    // The record was taken before a dialog; the phone's channel now is the one that counts.
    if (auto now = self->current(chosen.id)) transfers->enqueue(paths, *now, true);
    else transfers->enqueue(paths, chosen, false);
}

}  // namespace qm::transfers
