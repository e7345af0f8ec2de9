// Bytes a console client sends to a shell, followed by the command-line tracker: split into two
// calls at a point the input chooses. The tracked line and every reported command must be valid
// UTF-8, commands non-empty and without blanks at either end, and suggestions must extend the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kit/console/command_line_tracker.h"
#include "kit/text/text_rules.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkCommand(const std::optional<std::string>& command) {
    if (!command) return;
    check(!command->empty());
    check(qm::text::codePoints(*command).has_value());
    check(command->front() != ' ' && command->back() != ' ' && command->front() != '\t' && command->back() != '\t');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    qm::console::CommandLineTracker tracker;
    checkCommand(tracker.typed(bytes.first(cut)));
    checkCommand(tracker.typed(bytes.subspan(cut)));
    check(qm::text::codePoints(tracker.line).has_value());
    const std::vector<std::string> history{"git status", "git push", "ls -l", tracker.line + "x", tracker.line};
    for (const auto& suggestion : tracker.suggestions(history, 3)) {
        check(suggestion.starts_with(tracker.line));
        check(suggestion.size() > tracker.line.size());
    }
    return 0;
}
