// Turns a stream of dictation results into the text to type: partial results are only kept,
// final ones are trimmed and committed with a space in front where the text needs one, and the
// last committed piece can be taken back. Plain value; its owner runs it on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::input {

class DictationCommitter {
public:
    // The text the caller types now (empty for a partial result or a blank final one).
    std::string receive(std::string_view text, bool isFinal);
    // Removes the last committed piece; gives its length in characters, which the caller deletes
    // (0 when there is nothing to take back).
    std::int64_t undoLast();

    const std::string& committed() const { return committed_; }
    const std::string& volatileText() const { return volatile_; }
    const std::string& lastSegment() const { return lastSegment_; }

    friend bool operator==(const DictationCommitter&, const DictationCommitter&) = default;

private:
    std::string committed_;
    std::string volatile_;
    std::string lastSegment_;
};

}  // namespace qm::input
