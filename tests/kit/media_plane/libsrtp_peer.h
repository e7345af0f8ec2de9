// libsrtp2 as the other end of SRTP in tests: AES-256-CM with HMAC-SHA1-80 under a 46-byte key
// blob, replay window 64.
#pragma once

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "kit/media_plane/media_stream_options.h"

namespace qm::mediaplane::test {

using Bytes = std::vector<std::uint8_t>;

// One libsrtp2 session (sender or receiver) under a key blob.
class LibSrtp {
public:
    LibSrtp(const SRTPKeyBlob& blob, bool inbound) {
        // srtp_init must run once before any session exists. The static does this on the first
        // construction, and later objects only check the stored result.
        static bool initialised = [] { return srtp_init() == srtp_err_status_ok; }();
        EXPECT_TRUE(initialised);
        // The policy takes a raw pointer to the key, so the bytes are kept in a member that
        // outlives the srtp_create call.
        key_ = blob.data();
        srtp_policy_t policy;
        // Zeroing first gives each field not set below a defined value, since libsrtp reads the
        // whole structure.
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        // The wildcard lets one session serve whatever SSRC a test uses, but only in the direction
        // chosen here.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = key_.data();
        policy.window_size = 64;
        policy.allow_repeat_tx = 0;
        policy.next = nullptr;
        EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() { srtp_dealloc(session_); }

    int protect(Bytes& packet) {
        int length = static_cast<int>(packet.size());
        // libsrtp appends the authentication tag in place, so the buffer needs room before the
        // call; length then returns the real size and the excess is cut off.
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
        const int rc = srtp_protect(session_, packet.data(), &length);
        packet.resize(static_cast<std::size_t>(length));
        return rc;
    }
    int unprotect(Bytes& packet) {
        int length = static_cast<int>(packet.size());
        const int rc = srtp_unprotect(session_, packet.data(), &length);
        packet.resize(static_cast<std::size_t>(length));
        return rc;
    }
    int protectRTCP(Bytes& packet) {
        int length = static_cast<int>(packet.size());
        // SRTCP also appends a four-byte word with the encryption flag and packet index, hence
        // four bytes more than for RTP.
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
        const int rc = srtp_protect_rtcp(session_, packet.data(), &length);
        packet.resize(static_cast<std::size_t>(length));
        return rc;
    }
    int unprotectRTCP(Bytes& packet) {
        int length = static_cast<int>(packet.size());
        const int rc = srtp_unprotect_rtcp(session_, packet.data(), &length);
        packet.resize(static_cast<std::size_t>(length));
        return rc;
    }

private:
    Bytes key_;
    srtp_t session_ = nullptr;
};

}  // namespace qm::mediaplane::test
