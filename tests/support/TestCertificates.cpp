// Test certificates with the OpenSSL API.
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace zarvo::test {

namespace {

EVP_PKEY* NewKey() {
    return EVP_EC_gen("P-256");
}

void SetName(X509_NAME* name, const std::string& commonName) {
    // The first -1 takes the length up to the terminating NUL; the second, with the 0, appends the
    // entry as a part of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid" are worked out from these certificates: the first from the
    // subject's public key, the second from the issuer's key identifier. Both must be in place
    // before the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
    return ok;
}

// The caller owns the result and still has to set the issuer, add the extensions and sign it. The
// times are seconds from now, so -3600 is an hour ago.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial, long validFrom, long validTo) {
    X509* cert = X509_new();
    // Versions count from 0: 2 stands for X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), validFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert), validTo);
    X509_set_pubkey(cert, key);
    SetName(X509_get_subject_name(cert), commonName);
    return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered bytes may be written only at the close, so its failure counts as a failed write.
    // The file is closed whether or not ok is true.
    return std::fclose(f) == 0 && ok;
}

bool IsAddress(const std::string& name) {
    unsigned char scratch[16];
    return inet_pton(AF_INET, name.c_str(), scratch) == 1;
}

}  // namespace

struct TestAuthority::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Serial 1 is the authority's own certificate, and an issuer must not use a number twice.
    // Mutable because IssueServer is const.
    mutable long serial = 2;
};

TestAuthority::TestAuthority(const std::string& commonName) : impl_(new Impl) {
    impl_->key = NewKey();
    impl_->cert = NewCertificate(impl_->key, commonName, 1, -86400, 10 * 86400);
    // Subject and issuer are the same here, which makes this a self-issued root.
    X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
    AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    // The signature covers the names, dates and extensions, so it has to come last.
    X509_sign(impl_->cert, impl_->key, EVP_sha256());
}

TestAuthority::~TestAuthority() {
    X509_free(impl_->cert);
    EVP_PKEY_free(impl_->key);
    delete impl_;
}

bool TestAuthority::WriteCertificate(const std::string& path) const {
    return WritePem(path, impl_->cert, nullptr);
}

bool TestAuthority::IssueServer(const std::vector<std::string>& names, const std::string& certPath,
                                const std::string& keyPath, long validFrom, long validTo) const {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, names.empty() ? "server" : names[0], impl_->serial++, validFrom, validTo);
    X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
    std::string alt;
    for (const std::string& n : names) alt += (alt.empty() ? "" : ",") + std::string(IsAddress(n) ? "IP:" : "DNS:") + n;
    // Stops at the first step that fails, so no file is written for a certificate that could not
    // be signed. Both objects are freed either way.
    bool ok = AddExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(cert, impl_->cert, NID_ext_key_usage, "serverAuth") &&
              (alt.empty() || AddExtension(cert, impl_->cert, NID_subject_alt_name, alt)) &&
              AddExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid") &&
              X509_sign(cert, impl_->key, EVP_sha256()) > 0 && WritePem(certPath, cert, nullptr) &&
              WritePem(keyPath, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// OpenSSL looks at this variable when a context loads its default certificate file, so it must be
// set before that; a context that has loaded its certificates keeps them.
void TrustOnlyAuthority(const std::string& pemFile) {
    if (pemFile.empty())
        unsetenv("SSL_CERT_FILE");
    else
        setenv("SSL_CERT_FILE", pemFile.c_str(), 1);
}

}  // namespace zarvo::test
