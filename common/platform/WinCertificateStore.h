#pragma once
// The process's certificate store. It opens nothing until asked; what it holds is closed under its own lock.

#include "common/CertificateStore.h"

#include <mutex>

namespace Vexil {

class WinCertificateStore : public CertificateStore {
public:
    WinCertificateStore();
    ~WinCertificateStore() override;

private:
    void close();

    std::mutex mutex_;
};

}  // namespace Vexil
