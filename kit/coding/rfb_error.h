// The remote-screen client's error type and its security type numbers. The byte readers shared by
// every binary format, the remote-screen client, its byte streams, its decoders and its logins
// report failures with RFBError; its texts are shown to the user unchanged. RFBError is a plain
// value that can also be thrown (it is a std::exception whose what() is its text). Any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm::rfb {

// The security types the library knows, by their numbers on the wire.
enum class RFBSecurity : std::uint8_t {
    none = 1,
    vnc = 2,
    appleRemoteDesktop = 30,
    rsaSRP = 33,
    directSRP = 36,
};

// The security type of a wire number, or nothing for a number the library does not know.
constexpr std::optional<RFBSecurity> securityFromRaw(std::uint8_t raw) {
    switch (raw) {
    case 1: case 2: case 30: case 33: case 36: return static_cast<RFBSecurity>(raw);
    default: return std::nullopt;
    }
}
constexpr std::uint8_t rawValue(RFBSecurity s) { return static_cast<std::uint8_t>(s); }

struct RFBError : std::exception {
    enum class Kind {
        unsupportedVersion,   // text: what the server announced
        noSupportedSecurity,  // offered: the type numbers the server offered
        needsCredentials,     // usernameRequired: a user name is needed besides the password
        authFailed,           // text
        protocolError,        // text
        serverKeyChanged,     // text: the pinned fingerprint; got: the one the server presented
        unsupported,          // text
        srpLoginRejected,     // text
    };

    Kind kind = Kind::protocolError;
    std::string text;                   // the payload text of every text case, `expected` of serverKeyChanged
    std::string got;                    // serverKeyChanged only
    std::vector<std::uint8_t> offered;  // noSupportedSecurity only
    bool usernameRequired = false;      // needsCredentials only

    RFBError() = default;
    RFBError(Kind k, std::string t) : kind(k), text(std::move(t)) {}

    static RFBError unsupportedVersion(std::string announced) { return {Kind::unsupportedVersion, std::move(announced)}; }
    static RFBError noSupportedSecurity(std::vector<std::uint8_t> types) {
        RFBError e(Kind::noSupportedSecurity, {});
        e.offered = std::move(types);
        return e;
    }
    static RFBError needsCredentials(bool usernameRequired) {
        RFBError e(Kind::needsCredentials, {});
        e.usernameRequired = usernameRequired;
        return e;
    }
    static RFBError authFailed(std::string text) { return {Kind::authFailed, std::move(text)}; }
    static RFBError protocolError(std::string text) { return {Kind::protocolError, std::move(text)}; }
    static RFBError serverKeyChanged(std::string expected, std::string got) {
        RFBError e(Kind::serverKeyChanged, std::move(expected));
        e.got = std::move(got);
        return e;
    }
    static RFBError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }
    static RFBError srpLoginRejected(std::string text) { return {Kind::srpLoginRejected, std::move(text)}; }

    // The payload text; empty for the cases whose payload is not a text.
    const char* what() const noexcept override { return text.c_str(); }

    friend bool operator==(const RFBError& a, const RFBError& b) {
        return a.kind == b.kind && a.text == b.text && a.got == b.got && a.offered == b.offered &&
               a.usernameRequired == b.usernameRequired;
    }
};

// The value of a result whose error is an RFBError, or that error thrown (for the steps that
// report failures by exception).
template <class Result>
auto valueOrThrow(Result result) -> std::remove_cvref_t<decltype(*result)> {
    if (!result) throw result.error();
    return std::move(*result);
}

}  // namespace qm::rfb
