// The host program's command-line invite modes, run instead of the application when the first
// argument begins with "--invite": "--invite-keygen" makes an administrator key pair,
// "--invite-via-ssh" has the target computer's running host register a signed invite through
// ssh and prints it, "--invite" (on the target, normally started by ssh) hands the request to
// the running host through the private request folder and copies its answer out.
// Runs synchronously on the calling thread, with standard input, output and error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host::invite_requests {

// The exit status: 0 on success, 1 on every failure (its text and a line feed on standard error).
int runCommandLine(const std::vector<std::string>& arguments);

// The QR code of `text` (level M) as its modules, row by row (true: dark); none when no code can
// be made.
struct QRModules {
    int width = 0;
    std::vector<bool> dark;
    bool at(int row, int column) const {
        return row >= 0 && column >= 0 && row < width && column < width && dark[std::size_t(row * width + column)];
    }
};
std::optional<QRModules> qrModules(std::string_view text);

// The QR code of `text` (level M) in block characters, light modules drawn, two module rows a
// line, with a two-module light margin; none when no code can be made.
std::optional<std::string> textQR(std::string_view text);

extern const std::string_view usageText;

}  // namespace qm::host::invite_requests
