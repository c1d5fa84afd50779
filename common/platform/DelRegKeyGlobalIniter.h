#pragma once
// The tree delete of the registry binds RegDeleteKeyExA at run time. One holder keeps the library loaded while any
// registry key object lives; every key holds a share, and the last share releases the library.

#include "common/platform/SystemModules.h"

#include <memory>
#include <string>

namespace Vexil {

class DelRegKeyGlobalIniter {
public:
    // Loads the library and binds the function; std::runtime_error "Failed loading library advapi32.dll" or
    // "Failed to map function RegDelKeyEx".
    DelRegKeyGlobalIniter(const std::string& library = "AdvAPI32.dll",
                          const std::string& function = "RegDeleteKeyExA");
    ~DelRegKeyGlobalIniter();
    DelRegKeyGlobalIniter(const DelRegKeyGlobalIniter&) = delete;
    DelRegKeyGlobalIniter& operator=(const DelRegKeyGlobalIniter&) = delete;

    // A share of the holder that lives, or of a new one (which may throw as the constructor does).
    static std::shared_ptr<DelRegKeyGlobalIniter> acquire();

    RegDeleteKeyExAFunction regDeleteKeyEx() const { return function_; }

private:
    SystemModules::Handle module_ = nullptr;
    RegDeleteKeyExAFunction function_ = nullptr;
};

}  // namespace Vexil
