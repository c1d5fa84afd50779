/*
 * Loads the library and binds the delete function once per holder, and hands out shares of a
 * single live holder under a mutex. The weak pointer lets the holder die with its last share, so a
 * later acquire loads the library again.
 */
#include "common/platform/DelRegKeyGlobalIniter.h"

#include <mutex>
#include <stdexcept>

namespace Vexil {

namespace {

// Keys are built on several threads of the service.
std::mutex holderMutex;
std::weak_ptr<DelRegKeyGlobalIniter> liveHolder;

}  // namespace

DelRegKeyGlobalIniter::DelRegKeyGlobalIniter(const std::string& library, const std::string& function)
{
    module_ = SystemModules::load(library);
    if (!module_) throw std::runtime_error("Failed loading library advapi32.dll");
    function_ = reinterpret_cast<RegDeleteKeyExAFunction>(SystemModules::function(module_, function));
    if (!function_) {
        // The module is released here because a constructor that throws runs no destructor.
        SystemModules::release(module_);
        throw std::runtime_error("Failed to map function RegDelKeyEx");
    }
}

DelRegKeyGlobalIniter::~DelRegKeyGlobalIniter() { SystemModules::release(module_); }

std::shared_ptr<DelRegKeyGlobalIniter> DelRegKeyGlobalIniter::acquire()
{
    std::lock_guard<std::mutex> lock(holderMutex);
    std::shared_ptr<DelRegKeyGlobalIniter> holder = liveHolder.lock();
    if (!holder) {
        holder = std::make_shared<DelRegKeyGlobalIniter>();
        liveHolder = holder;
    }
    return holder;
}

}  // namespace Vexil
