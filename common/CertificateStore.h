#pragma once
// The host's certificate store as the agent sees it; the platform layer implements it.

namespace Vexil {

class CertificateStore {
public:
    CertificateStore() = default;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;
    virtual ~CertificateStore() = default;
};

}  // namespace Vexil
