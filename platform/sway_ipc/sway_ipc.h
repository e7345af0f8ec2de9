// sway's IPC (i3's framing: "i3-ipc", the payload's length and the message type as 32-bit
// numbers in host order, then the payload; the answer comes back the same way), and plain readers
// of the answers the host acts on. Any thread; `ask` blocks until the answer or its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform_sway {

inline constexpr std::uint32_t runCommand = 0, getTree = 4, getBarConfig = 6;
// The longest answer taken: a tree of a busy desktop is a few hundred kilobytes.
inline constexpr std::size_t maxAnswer = 16u << 20;

// One message to the sway at `socket` ($SWAYSOCK when empty) and its answer's payload; none on
// any failure (no socket, refused, another framing, past `maxAnswer` or the deadline), with why
// in `problem` when given.
std::optional<std::string> ask(std::string socket, std::uint32_t type, std::string_view payload,
                               std::chrono::steady_clock::time_point deadline, std::string* problem = nullptr);

// A run_command answer (a list of {"success": bool, "error": text}): none when every command
// succeeded, else the first refusal's reason ("no reason given" without one, "not an answer"
// for what is not such a list).
std::optional<std::string> commandRefusal(std::string_view answer);

// The process of the focused window in a get_tree answer; none when no focused node has one, or
// the answer is not a tree. Deep trees are walked without recursion.
std::optional<long> focusedProcess(std::string_view tree);

}  // namespace qm::platform_sway
