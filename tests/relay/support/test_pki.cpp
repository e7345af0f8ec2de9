/*
 * Builds a small certificate chain with OpenSSL: a self-signed authority, then a server
 * certificate signed with the authority's key. Each certificate is filled in, given its extensions
 * and signed last, because the signature covers everything before it. The steps are chained
 * through one flag, so the first failure skips the rest, and callers must check `ok` before using
 * the files.
 */
#include "tests/relay/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace qm::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Holds null when OpenSSL cannot make the key; make_test_pki checks for that.
Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context names issuer and subject because some values are computed from them: "hash" for the
// subject key identifier needs the public key already set in `cert`.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    // X509_add_ext stores a copy, so `ext` is freed here whether or not it was added; -1 appends
    // it at the end.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    Cert cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting a minute in the past keeps the certificate valid for a peer whose clock is slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

// Writes the certificate when there is one, otherwise the key, unencrypted since no cipher is
// given.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    bool ok = cert ? PEM_write_X509(file, cert) == 1
                   : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first in the condition so that the file is closed even after a failed write;
    // its own result counts because buffered data may only reach the disk then.
    return std::fclose(file) == 0 && ok;
}

}  // namespace

TestPki make_test_pki(const std::string& folder, const std::string& prefix,
                      const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses, const std::string& ca_name) {
    TestPki out;
    out.ca_file = folder + "/" + prefix + "-ca.pem";
    out.cert_file = folder + "/" + prefix + "-cert.pem";
    out.key_file = folder + "/" + prefix + "-key.pem";

    Key ca_key = new_key();
    Key server_key = new_key();
    if (!ca_key || !server_key) return out;

    Cert ca = new_cert(ca_key.get(), ca_name, 1);
    // Issuer and subject are the same name, which makes this the root of the chain.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    bool ok = add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
              add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;

    std::string names;
    for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    Cert server = new_cert(server_key.get(), dns_names.empty() ? "relay" : dns_names.front(), 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    ok = ok && add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
         (names.empty() || add_extension(server.get(), ca.get(), NID_subject_alt_name, names)) &&
         X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;

    // The authority's key is not written; it is freed on return, so nothing more can be signed by
    // this authority later.
    ok = ok && write_pem(out.ca_file, ca.get(), nullptr) && write_pem(out.cert_file, server.get(), nullptr) &&
         write_pem(out.key_file, nullptr, server_key.get());
    out.ok = ok;
    return out;
}

}  // namespace qm::test
