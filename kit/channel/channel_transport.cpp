/*
 * Turns a transport's error into one line of log text.
 */
#include "kit/channel/channel_transport.h"

namespace qm::channel {

std::string describe(const TransportError& error) {
    if (const auto* connect = std::get_if<reach::ConnectError>(&error)) {
        if (connect->kind == reach::ConnectError::Kind::localNetworkDenied) return "local network access denied";
        std::string text = "unreachable";
        // With "a" and "b" tried this gives "unreachable: a, b"; with nothing tried the text stays
        // "unreachable".
        for (std::size_t i = 0; i < connect->tried.size(); ++i) text += (i == 0 ? ": " : ", ") + connect->tried[i];
        return text;
    }
    const auto& code = std::get<std::error_code>(error);
    return code.message();
}

}  // namespace qm::channel
