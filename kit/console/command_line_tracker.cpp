#include "kit/console/command_line_tracker.h"

#include "kit/text/text_rules.h"

#include <algorithm>
#include <string_view>

namespace qm::console {

namespace {

// Trims tabs and space separators from both ends of valid UTF-8.
std::string trimmedBlanks(const std::string& line) {
    const auto points = text::codePoints(line);
    if (!points) return line;
    std::size_t first = 0;
    std::size_t last = points->size();
    while (first < last && text::isBlank((*points)[first])) ++first;
    while (last > first && text::isBlank((*points)[last - 1])) --last;
    if (first == 0 && last == points->size()) return line;
    // Byte offsets of the kept code points: re-encode only the kept range.
    std::size_t begin = 0;
    std::size_t index = 0;
    std::size_t offset = 0;
    std::size_t end = line.size();
    while (offset < line.size()) {
        if (index == first) begin = offset;
        if (index == last) {
            end = offset;
            break;
        }
        const auto lead = static_cast<std::uint8_t>(line[offset]);
        offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        ++index;
    }
    if (first == points->size()) return {};
    return line.substr(begin, end - begin);
}

void removeLastCharacter(std::string& line) {
    const auto chars = text::characters(line);
    if (!chars || chars->empty()) return;
    line.resize(line.size() - chars->back().size());
}

}  // namespace

std::optional<std::string> CommandLineTracker::typed(std::span<const std::uint8_t> bytes) {
    std::string pending;
    std::optional<std::string> result;
    const auto flush = [&] {
        if (pending.empty()) return;
        line += text::repairedUtf8(pending);
        pending.clear();
    };

    for (const std::uint8_t b : bytes) {
        if (b == 0x03 || b == 0x15) {
            pending.clear();
            line.clear();
            reliable = true;
        } else if (b == 0x08 || b == 0x7F) {
            flush();
            removeLastCharacter(line);
        } else if (b == 0x0A || b == 0x0D) {
            flush();
            std::string command = trimmedBlanks(line);
            if (reliable && !command.empty()) result = std::move(command);
            line.clear();
            reliable = true;
        } else if (b == 0x1B) {
            // What follows is an escape sequence this copy cannot follow; nothing more of this
            // call is looked at.
            flush();
            reliable = false;
            return result;
        } else if (b < 0x20) {
            flush();
            reliable = false;
        } else {
            pending.push_back(static_cast<char>(b));
        }
    }
    flush();
    return result;
}

void CommandLineTracker::reset() {
    line.clear();
    reliable = true;
}

std::vector<std::string> CommandLineTracker::suggestions(const std::vector<std::string>& history,
                                                         std::size_t limit) const {
    std::vector<std::string> out;
    if (!reliable || line.empty()) return out;
    const auto lineLength = text::characters(line).value_or(std::vector<std::string>{}).size();
    for (const auto& entry : history) {
        if (out.size() >= limit) break;
        if (!std::string_view(entry).starts_with(line)) continue;
        const auto chars = text::characters(entry);
        if (!chars || chars->size() <= lineLength) continue;
        if (std::find(out.begin(), out.end(), entry) != out.end()) continue;
        out.push_back(entry);
    }
    return out;
}

}  // namespace qm::console
