// Certificates for the TLS tests, made with the OpenSSL API: a test authority
// and server certificates it issues (or that another authority issues), with
// the names and validity a test needs, written as PEM files.
#pragma once

#include <string>
#include <vector>

namespace zarvo::test {

class TestAuthority {
public:
    explicit TestAuthority(const std::string& commonName);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's own certificate.
    bool WriteCertificate(const std::string& path) const;

    // A server certificate for the names (a dotted address becomes an IP
    // name), valid from validFrom to validTo seconds from now; the
    // certificate and its key go to two files.
    bool IssueServer(const std::vector<std::string>& names, const std::string& certPath,
                     const std::string& keyPath, long validFrom = -3600, long validTo = 86400) const;

private:
    struct Impl;
    Impl* impl_;
};

// Makes the authority in pemFile the only one the client trusts, through
// OpenSSL's own SSL_CERT_FILE; an empty path gives the system's back.
void TrustOnlyAuthority(const std::string& pemFile);

}  // namespace zarvo::test
