// The dialogs on screen that a device may answer: password requests of the authentication agents,
// alerts and the modal dialogs of applications, found in the accessibility tree and described as
// prompts (application, title, message, buttons, default button, text fields). Answering fills
// the fields and presses the named button. A value is typed by keys only when the field it belongs
// to reads back as focused, so a password never lands elsewhere. Blocking: used on the
// accessibility thread only, like the tree. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/wire/session_types.h"
#include "platform/accessibility/accessibility_tree.h"

namespace qm::host {

class PromptWatcher {
public:
    static constexpr int walkDepth = 6;
    static constexpr std::size_t walkLimit = 300;
    static constexpr std::size_t maxButtons = 6;
    static constexpr std::size_t maxFields = 4;
    static constexpr std::size_t maxMessageLines = 6;
    static constexpr std::size_t maxMessageCharacters = 600;

    // Types text into whatever has the keyboard focus; false when it can't.
    using TypeText = std::function<bool(const std::string&)>;

    // `tree` nothing: no prompts are ever found. The host's own windows (`ownPid`) are left out.
    PromptWatcher(platform_accessibility::Tree* tree, std::int64_t ownPid, TypeText type = {});

    // Hears each new list a scan finds (on the accessibility thread).
    std::function<void(const std::vector<wire::MacPrompt>&)> onChange;

    // Looks at the screen again; true (and onChange told) when the list differs from the last one.
    bool scan();
    const std::vector<wire::MacPrompt>& last() const { return last_; }
    // Forgets the last list, so the next scan reports what it finds.
    void forget();
    // Fills the prompt's text fields with `fields` in order (empty values leave theirs alone) and
    // presses the button labelled `button`; true when it was pressed.
    bool answer(const std::string& id, const std::string& button, const std::vector<std::string>& fields);

    // The elements below `element` level by level, at most `depth` levels and `limit` elements.
    static std::vector<std::shared_ptr<platform_accessibility::Element>> descendants(
        platform_accessibility::Element& element, int depth, std::size_t limit);

private:
    struct Found {
        wire::MacPrompt prompt;
        std::shared_ptr<platform_accessibility::Element> dialog;
    };
    std::vector<Found> collect();
    std::optional<wire::MacPrompt> describe(platform_accessibility::Element& dialog, std::int64_t pid,
                                            const std::string& appName);

    platform_accessibility::Tree* tree_;
    std::int64_t ownPid_;
    TypeText type_;
    std::vector<wire::MacPrompt> last_;
    std::map<std::string, std::shared_ptr<platform_accessibility::Element>> elements_;
};

}  // namespace qm::host
