#pragma once
// The host's certificate store as the agent sees it; the platform layer implements it. Store errors are
// CertificateStoreException; a TLS peer check answers true or false and never throws.

#include <exception>
#include <mutex>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Vexil {

// One certificate of the store, by value.
struct CertificateInfo {
    std::string thumbprint;      // SHA-1 of the certificate: 20 lower-case hex pairs separated by single spaces
    std::string commonName;      // the subject's display name
    std::string certificatePem;  // the certificate as PEM text
    std::string privateKeyPem;   // PKCS#1 PEM of the RSA key; empty when there is none or it cannot be exported
    std::string publicKey;       // RSA modulus or DSA public value in upper-case hex; empty for other keys
    std::string issuer;          // one-line issuer name, a leading "/CN=" removed
    bool isTimeValid = false;    // valid at the time it was read
};

class CertificateStoreException : public std::exception {
public:
    explicit CertificateStoreException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class CertificateStore {
public:
    CertificateStore() = default;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;
    virtual ~CertificateStore() = default;

    // The personal certificates of the machine, in the store's order.
    virtual std::vector<CertificateInfo> getCertificates() = 0;
    // Makes a self-signed server certificate "CN=<name>", adds it to the store and returns its thumbprint.
    virtual std::string createSelfSignedCertificate(const std::string& name) = 0;
    // By thumbprint; ":" may stand for the blanks between the pairs. Throws "Certificate Not Found".
    virtual CertificateInfo findCertificateById(const std::string& id) = 0;
    // The first with this common name (and issuer, unless empty), valid now when asked. Throws "Certificate Not Found".
    virtual CertificateInfo findCertificateByName(const std::string& name, const std::string& issuer,
                                                  int validityRequired) = 0;
    // From a TLS verification callback: judges the context's current certificate for a server named host. The
    // library's own verdict (preverified) plays no part. Called without the store's lock.
    virtual bool validateCertificate(bool preverified, X509_STORE_CTX* context, const std::string& host) = 0;
    // Removes the certificate with the record's thumbprint, if the store has it.
    virtual void deleteCertificate(CertificateInfo certificate) = 0;

protected:
    // Held for the whole of a listing, a creation or a deletion; not recursive.
    std::mutex mutex_;
};

}  // namespace Vexil
