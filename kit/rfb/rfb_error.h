// The remote-screen client's error type. The byte readers shared by every binary format report
// their shortfalls with it. Plain value; any thread.
#pragma once

#include <string>

namespace qm::rfb {

struct RFBError {
    enum class Kind { protocolError };

    Kind kind = Kind::protocolError;
    std::string text;  // human-readable, for logs and the user

    static RFBError protocolError(std::string text) { return {Kind::protocolError, std::move(text)}; }

    friend bool operator==(const RFBError&, const RFBError&) = default;
};

}  // namespace qm::rfb
