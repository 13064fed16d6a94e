#pragma once
// A throw-away certificate authority for loopback TLS servers in tests: a fresh
// P-256 CA made in memory with OpenSSL at run time, and server certificates it
// signs for given DNS names and IP addresses. Nothing touches the disk.

#include <memory>
#include <string>
#include <vector>

namespace velthor::testing {

struct TestServerIdentity {
    std::string certificatePEM;  // the server certificate, then the CA certificate
    std::string privateKeyPEM;   // PKCS#8, unencrypted
};

class TestCertificateAuthority {
public:
    // A new CA key and self-signed CA certificate, valid from a day ago for a year.
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificatePEM() const noexcept { return certificatePEM_; }

    // A server certificate (TLS server auth) naming exactly these DNS names and IP
    // addresses in its subject alternative names, with a fresh P-256 key.
    TestServerIdentity issueServerCertificate(const std::vector<std::string>& dnsNames,
                                              const std::vector<std::string>& ipAddresses) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificatePEM_;
};

}  // namespace velthor::testing
