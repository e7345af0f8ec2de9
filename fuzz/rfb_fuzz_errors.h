// The errors a hostile remote-screen server may cause the client; anything else escapes, so the
// fuzzer reports it as a fault of the client.
#pragma once

#include <exception>

#include "kit/rfb/byte_stream.h"
#include "kit/coding/rfb_error.h"
#include "kit/rfb/zrle.h"

inline void expectedOnly(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const qm::rfb::RFBError&) {
    } catch (const qm::rfb::ByteStreamError&) {
    } catch (const qm::rfb::ZRLETruncated&) {
    }
}
