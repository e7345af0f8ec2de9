// A relay certificate made for the test, and a client context that trusts only its authority.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "relay/server/settings.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"

namespace qm::test {

struct TestTls {
    TempDir dir;
    TestPki pki = make_test_pki(dir.path());
    boost::asio::ssl::context trust{boost::asio::ssl::context::tls_client};

    TestTls() {
        EXPECT_TRUE(pki.ok);
        trust.set_verify_mode(boost::asio::ssl::verify_peer);
        if (pki.ok) trust.load_verify_file(pki.ca_file);
    }
    // Makes `settings` serve TLS with the test certificate.
    void serve(relay::ServerSettings& settings) const {
        settings.certificate_file = pki.cert_file;
        settings.key_file = pki.key_file;
    }
};

}  // namespace qm::test
