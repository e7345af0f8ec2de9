#include "host/services/accessibility/text_focus_watcher.h"

#include "host/services/accessibility/prompt_watcher.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qm::host {

using platform_accessibility::Element;
using platform_accessibility::ElementBox;
using platform_accessibility::FocusNotice;

namespace {

// Text entries, password fields and terminals take typed text by what they are.
constexpr std::array<std::string_view, 4> editableRoles{"entry", "password text", "terminal", "editbar"};
// How far below an active window the focused element is looked for when following starts.
constexpr int searchDepth = 12;
constexpr std::size_t searchLimit = 600;

}  // namespace

bool TextFocusWatcher::isEditable(Element& element) {
    const auto role = element.role();
    if (std::find(editableRoles.begin(), editableRoles.end(), role) != editableRoles.end()) return true;
    return element.states().editable;
}

std::optional<ElementBox> TextFocusWatcher::elementFrame(Element& element) {
    const auto box = element.box();
    if (!box || box->width <= 0 || box->height <= 0) return std::nullopt;
    return box;
}

std::optional<ElementBox> TextFocusWatcher::caretFrame(Element& element) {
    const auto caret = element.caretBox();
    if (!caret || caret->height <= 0 || (caret->x == 0 && caret->y == 0)) return std::nullopt;
    if (const auto frame = elementFrame(element); frame && caret->height > 2 * frame->height) return std::nullopt;
    return caret;
}

TextFocusWatcher::TextFocusWatcher(platform_accessibility::Tree* tree, Later later, bool screenPositions)
    : tree_(tree), later_(std::move(later)), screenPositions_(screenPositions) {}

TextFocusWatcher::~TextFocusWatcher() {
    *alive_ = false;
    if (running_ && tree_) tree_->stopFollowingFocus();
}

void TextFocusWatcher::start() {
    if (running_) return;
    running_ = true;
    ++run_;
    refreshQueued_ = false;
    if (tree_) {
        tree_->followFocus([this](const FocusNotice& notice) { heard(notice); });
        focused_ = focusedNow();
    }
    refresh();
}

void TextFocusWatcher::stop() {
    if (!running_) return;
    running_ = false;
    ++run_;
    refreshQueued_ = false;
    if (tree_) tree_->stopFollowingFocus();
    focused_.reset();
    current_ = Focus{};
}

// Called while the tree handles its notices: nothing here may ask the tree.
void TextFocusWatcher::heard(const FocusNotice& notice) {
    if (!running_) return;
    switch (notice.kind) {
    case FocusNotice::Kind::focused:
        if (notice.element) focused_ = notice.element;
        break;
    case FocusNotice::Kind::unfocused:
    case FocusNotice::Kind::caretMoved:
    case FocusNotice::Kind::windowChanged:
    // The application holding the focused element may be the one that left: the refresh finds
    // its element gone.
    case FocusNotice::Kind::applicationLeft: break;
    }
    scheduleRefresh();
}

void TextFocusWatcher::scheduleRefresh() {
    if (refreshQueued_ || !later_) return;
    refreshQueued_ = true;
    later_(refreshDelay, [this, alive = std::weak_ptr<bool>(alive_), run = run_] {
        const auto live = alive.lock();
        if (!live || !*live || run != run_) return;
        refreshQueued_ = false;
        refresh();
    });
}

void TextFocusWatcher::refresh() {
    Focus next;
    // The element that took the focus last counts while it still holds it; one that lost it (its
    // window went to the back, or its application ended) leaves no focus behind. It is held here:
    // the bus's library handles notices while it waits for an answer, so a newer focus may take
    // its place in the middle of these reads (and is looked at by the refresh that queues).
    const auto focused = focused_;
    if (running_ && focused && focused->states().focused && isEditable(*focused)) {
        next.editable = true;
        next.terminal = focused->role() == "terminal";
        if (screenPositions_) {
            next.frame = caretFrame(*focused);
            if (!next.frame) next.frame = elementFrame(*focused);
        }
    }
    if (next == current_) return;
    current_ = next;
    if (onChange) onChange(current_);
}

std::shared_ptr<Element> TextFocusWatcher::focusedNow() {
    for (const auto& app : tree_->applications()) {
        if (!app.root) continue;
        for (const auto& window : app.root->children()) {
            if (!window->states().active) continue;
            for (const auto& element : PromptWatcher::descendants(*window, searchDepth, searchLimit)) {
                if (element->states().focused) return element;
            }
        }
    }
    return nullptr;
}

}  // namespace qm::host
