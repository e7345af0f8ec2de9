/*
 * Streams a package from one descriptor through PackageCheck and, if asked, into a second
 * descriptor. The bytes checked are the very bytes copied, but the verdict comes only after the
 * last one, so a copy must not be used until the result is empty.
 */
#include "kit/updates/package_file.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <unistd.h>

namespace qm::updates {

namespace {

constexpr std::size_t pieceSize = 64 * 1024;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        // A write of nothing sets no errno, so one is given here for the caller to report.
        if (written == 0) errno = EIO;
        if (written <= 0) return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

}  // namespace

std::string PackageFileProblem::text() const {
    if (problem) return std::string(problemText(*problem));
    return "The downloaded update could not be read: " + error.message() + ".";
}

// Reads from the descriptor's current position and closes neither descriptor.
std::optional<PackageFileProblem> checkPackageFile(int from, const Release& release, const crypto::Key32& key,
                                                   int copy) {
    PackageCheck check(release, key);
    std::vector<std::uint8_t> piece(pieceSize);
    const auto failed = [](int code) { return PackageFileProblem{std::nullopt, std::error_code(code, std::system_category())}; };
    for (;;) {
        const ssize_t got = ::read(from, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno);
        if (got == 0) break;
        // Checked before copying, so the copy never grows past the release's size.
        if (!check.update(std::span(piece.data(), std::size_t(got)))) return PackageFileProblem{PackageProblem::wrongSize, {}};
        if (copy >= 0 && !writeAll(copy, piece.data(), std::size_t(got))) return failed(errno);
    }
    if (const auto problem = check.finish()) return PackageFileProblem{problem, {}};
    return std::nullopt;
}

}  // namespace qm::updates
