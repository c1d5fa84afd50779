#pragma once
// The process's certificate store: the local machine's personal store "MY" of the certificate folders, with TLS
// peer checks against the machine's "ROOT" and "CA" stores and the system's trusted certificates.
//
// The personal store is open only while an operation runs. Listing, creation and deletion hold the lock for their
// whole run; the peer check reads only the trust stores and runs without it.

#include "common/CertificateStore.h"

#include <memory>

namespace Vexil {

class CertificateFolderStore;

class WinCertificateStore : public CertificateStore {
public:
    WinCertificateStore();
    ~WinCertificateStore() override;

    std::vector<CertificateInfo> getCertificates() override;
    std::string createSelfSignedCertificate(const std::string& name) override;
    CertificateInfo findCertificateById(const std::string& id) override;
    CertificateInfo findCertificateByName(const std::string& name, const std::string& issuer,
                                          int validityRequired) override;
    // The chain is checked for every certificate the TLS library presents; the host name only for the peer's own
    // certificate (depth 0), whose chain must then be good for server authentication.
    bool validateCertificate(bool preverified, X509_STORE_CTX* context, const std::string& host) override;
    void deleteCertificate(CertificateInfo certificate) override;

private:
    class Opening;

    // Throws "Unable to open certificate store".
    void openStore();
    bool isStoreOpen() const;
    void closeStore();
    std::string getPrivateKeyPem(const std::string& id, X509* certificate, const std::string& commonName,
                                 const std::string& thumbprint) const;

    std::unique_ptr<CertificateFolderStore> store_;
};

}  // namespace Vexil
