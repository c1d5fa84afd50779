#include "common/platform/WinCertificateStore.h"

namespace Vexil {

WinCertificateStore::WinCertificateStore() = default;

WinCertificateStore::~WinCertificateStore()
{
    std::lock_guard<std::mutex> guard(mutex_);
    close();
}

void WinCertificateStore::close() {}

}  // namespace Vexil
