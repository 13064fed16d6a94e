/*
 * Builds the certificates and keys in memory and hands them out as PEM text. The CA and each
 * server certificate start from newCertificate(), which leaves the issuer name, the extensions and
 * the signature to its caller. The signature covers everything else, so it must come last: a field
 * changed after X509_sign() would make the certificate fail verification. The CA's key and
 * certificate stay in Keys, and issueServerCertificate() reads them for every certificate it
 * signs. A failing OpenSSL step surfaces as a std::runtime_error naming that step.
 */
#include "fakes/broker/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string_view>

#include "base/openssl_handles.hpp"

namespace velthor::testing {

namespace {

using KeyPointer = base::EvpPkeyPtr;
using CertificatePointer = base::X509Ptr;
using BioPointer = base::BioPtr;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what + " failed");
    }
}

KeyPointer newKey() {
    KeyPointer key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, where a leading "critical," marks it
// critical. The context supplies both certificates because key identifiers are computed from them:
// the subject's public key must be set before "hash" is used, and the issuer must carry its own
// key identifier before "keyid:always" is.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // X509_add_ext() stores a copy, so the extension is freed here in either case, before check()
    // can throw.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

CertificatePointer newCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
    CertificatePointer certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Keeps the encoded serial within 16 bytes: a first byte of 0xF3 becomes 0x73, while a set top
    // bit would need a zero byte in front to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
          "serial");
    BN_free(number);
    // Both times are offsets in seconds from now. Starting a day back keeps a verifier whose clock
    // runs a little behind from rejecting the certificate as not yet valid.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600) != nullptr, "validity");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject");
    check(X509_set_pubkey(certificate.get(), subjectKey) == 1, "public key");
    return certificate;
}

std::string certificateToPEM(X509* certificate) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM encoding");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into a string before the
    // BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyToPEM(EVP_PKEY* key) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM encoding");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCertificateAuthority::Keys {
    KeyPointer key;
    CertificatePointer certificate;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = newCertificate(keys_->key.get(), "Velthor Test CA");
    X509* certificate = keys_->certificate.get();
    // Issuer and subject are the same name, as a self-signed root needs.
    check(X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1, "issuer");
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificates' authority key identifier is taken from this one, so it must be
    // present before any is issued.
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // X509_sign() returns the signature's size, not 1, hence the comparison with zero.
    check(X509_sign(certificate, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
    certificatePEM_ = certificateToPEM(certificate);
}

// Defaulted here, where Keys is complete, because the unique_ptr has to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

TestServerIdentity TestCertificateAuthority::issueServerCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const {
    KeyPointer key = newKey();
    const std::string commonName = dnsNames.empty() ? "Velthor Test Server" : dnsNames.front();
    CertificatePointer certificate = newCertificate(key.get(), commonName);
    X509* issuer = keys_->certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer)) == 1, "issuer");
    addExtension(certificate.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), issuer, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), issuer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), issuer, NID_authority_key_identifier, "keyid:always");
    std::string names;
    const auto name = [&names](std::string_view kind, const std::string& value) {
        if (!names.empty()) names += ',';
        names += kind;
        names += value;
    };
    for (const auto& dns : dnsNames) name("DNS:", dns);
    for (const auto& ip : ipAddresses) name("IP:", ip);
    // With both lists empty the certificate simply carries no alternative names.
    if (!names.empty()) {
        addExtension(certificate.get(), issuer, NID_subject_alt_name, names);
    }
    check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "server signature");
    // The server certificate comes first because a TLS server's chain starts with its own
    // certificate.
    return TestServerIdentity{certificateToPEM(certificate.get()) + certificatePEM_, keyToPEM(key.get())};
}

}  // namespace velthor::testing
