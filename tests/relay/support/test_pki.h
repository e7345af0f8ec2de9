// A throw-away certificate authority and a server certificate it signed, made when a test
// runs and written as PEM files into a folder the test owns. No key is ever checked in.
#pragma once

#include <string>
#include <vector>

namespace qm::test {

struct TestPki {
    std::string ca_file;    // the authority's certificate (what a client trusts)
    std::string cert_file;  // the server certificate
    std::string key_file;   // the server's private key
    bool ok = false;
};

// Makes a CA named `ca_name` and a server certificate for the given DNS names and IP
// addresses, valid from now for a day, in `folder` (file names prefixed with `prefix`).
TestPki make_test_pki(const std::string& folder, const std::string& prefix = "relay",
                      const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1", "::1"},
                      const std::string& ca_name = "Quillmere Test CA");

}  // namespace qm::test
