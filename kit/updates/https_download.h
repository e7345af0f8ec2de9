// Downloads over HTTPS for the updater: the server's certificate is checked against the
// system's trust (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR are honoured) and against the host
// name, which is also sent as the server name; redirects are followed only to https://
// addresses, at most five; the body is bounded, and a connection idle for `idle` gives up.
// Blocking: the updater runs it on a worker thread. Any thread.
#pragma once

#include "kit/coding/expected.h"
#include "kit/updates/https_address.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::updates {

struct DownloadLimits {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds idle{30'000};
};

// The body of `url` as text, or why it could not be had.
Expected<std::string, std::string> downloadText(const std::string& url, DownloadLimits limits);
// The body of `url` written to `file` (replaced); nothing, or why it could not be had.
std::optional<std::string> downloadFile(const std::string& url, const std::filesystem::path& file,
                                        DownloadLimits limits);

}  // namespace qm::updates
