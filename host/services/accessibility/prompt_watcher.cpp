#include "host/services/accessibility/prompt_watcher.h"

#include <algorithm>
#include <deque>

namespace qm::host {
namespace {

using platform_accessibility::Element;

bool isDialog(Element& window) {
    const auto role = window.role();
    return role == "dialog" || role == "alert" || role == "file chooser" || window.states().modal;
}

std::string label(Element& element) {
    auto text = element.name();
    if (text.empty()) text = element.description();
    return text;
}

bool isField(Element& element) {
    const auto role = element.role();
    if (role == "password text") return true;
    return (role == "text" || role == "entry") && element.states().editable;
}

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

// The first `count` characters of UTF-8 text (combining marks count as characters of their own).
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return text.substr(0, i);
}

// Top row first, left to right within a row; elements without a box first.
std::int64_t positionKey(Element& element) {
    const auto box = element.box();
    return box ? std::int64_t(box->y) * 10000 + box->x : 0;
}

std::vector<std::shared_ptr<Element>> buttons(const std::vector<std::shared_ptr<Element>>& walked) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Element>>> found;
    for (const auto& element : walked) {
        if (element->role() == "push button" && !label(*element).empty()) found.emplace_back(positionKey(*element), element);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<Element>> out;
    for (auto& [key, element] : found) out.push_back(std::move(element));
    return out;
}

}  // namespace

PromptWatcher::PromptWatcher(platform_accessibility::Tree* tree, std::int64_t ownPid, TypeText type)
    : tree_(tree), ownPid_(ownPid), type_(std::move(type)) {}

std::vector<std::shared_ptr<Element>> PromptWatcher::descendants(Element& element, int depth, std::size_t limit) {
    std::vector<std::shared_ptr<Element>> out;
    std::vector<std::shared_ptr<Element>> level = element.children();
    for (int d = 0; d < depth && !level.empty() && out.size() < limit; ++d) {
        out.insert(out.end(), level.begin(), level.end());
        if (out.size() >= limit || d + 1 == depth) break;
        std::vector<std::shared_ptr<Element>> next;
        for (const auto& e : level) {
            auto children = e->children();
            next.insert(next.end(), children.begin(), children.end());
            if (out.size() + next.size() >= limit) break;
        }
        level = std::move(next);
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::optional<wire::MacPrompt> PromptWatcher::describe(Element& dialog, std::int64_t pid, const std::string& appName) {
    const auto walked = descendants(dialog, walkDepth, walkLimit);
    const auto pressable = buttons(walked);
    if (pressable.empty()) return std::nullopt;
    wire::MacPrompt prompt;
    prompt.app = appName.empty() ? "Your computer" : appName == "osascript" ? "Script" : appName;
    prompt.title = dialog.name();
    prompt.id = std::to_string(pid) + "-" + std::to_string(std::hash<std::string>{}(dialog.identity()));
    for (const auto& button : pressable) {
        if (prompt.buttons.size() == maxButtons) break;
        prompt.buttons.push_back(label(*button));
        if (!prompt.defaultButton && button->states().isDefault) prompt.defaultButton = prompt.buttons.back();
    }
    std::string message;
    std::size_t lines = 0;
    for (const auto& element : walked) {
        if (lines == maxMessageLines) break;
        if (element->role() != "label") continue;
        auto text = element->name();
        if (text.empty()) text = element->text().value_or("");
        text = trimmed(std::move(text));
        if (text.empty()) continue;
        if (lines++) message += '\n';
        message += text;
    }
    prompt.message = firstCharacters(message, maxMessageCharacters);
    for (const auto& element : walked) {
        if (prompt.fields.size() == maxFields) break;
        if (!isField(*element)) continue;
        auto fieldLabel = element->description();
        if (fieldLabel.empty()) fieldLabel = element->name();
        prompt.fields.push_back({std::move(fieldLabel), element->role() == "password text"});
    }
    return prompt;
}

std::vector<PromptWatcher::Found> PromptWatcher::collect() {
    std::vector<Found> out;
    if (!tree_) return out;
    for (auto& app : tree_->applications()) {
        if (!app.root || app.pid == ownPid_) continue;
        for (auto& window : app.root->children()) {
            if (!isDialog(*window)) continue;
            if (auto prompt = describe(*window, app.pid, app.name)) out.push_back({std::move(*prompt), window});
        }
    }
    return out;
}

bool PromptWatcher::scan() {
    if (!tree_) return false;
    tree_->settle();
    auto found = collect();
    elements_.clear();
    std::vector<wire::MacPrompt> prompts;
    for (auto& f : found) {
        elements_.emplace(f.prompt.id, f.dialog);
        prompts.push_back(std::move(f.prompt));
    }
    if (prompts == last_) return false;
    last_ = std::move(prompts);
    if (onChange) onChange(last_);
    return true;
}

void PromptWatcher::forget() {
    last_.clear();
    elements_.clear();
}

bool PromptWatcher::answer(const std::string& id, const std::string& button, const std::vector<std::string>& fields) {
    auto found = elements_.find(id);
    if (found == elements_.end()) {
        scan();
        found = elements_.find(id);
        if (found == elements_.end()) return false;
    }
    const auto dialog = found->second;
    std::vector<std::shared_ptr<Element>> textFields;
    for (const auto& element : descendants(*dialog, walkDepth, walkLimit))
        if (isField(*element)) textFields.push_back(element);
    for (std::size_t i = 0; i < std::min(textFields.size(), fields.size()); ++i) {
        if (fields[i].empty()) continue;
        auto& field = *textFields[i];
        if (field.setText(fields[i])) continue;
        // Typing goes wherever the focus is: only into this field, read back as focused.
        field.grabFocus();
        if (!field.states().focused || !type_ || !type_(fields[i])) return false;
    }
    for (const auto& candidate : buttons(descendants(*dialog, walkDepth, walkLimit))) {
        if (label(*candidate) != button) continue;
        const bool pressed = candidate->press();
        scan();
        return pressed;
    }
    return false;
}

}  // namespace qm::host
