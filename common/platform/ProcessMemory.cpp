/*
 * Reports the resident size from /proc/self/statm, the address-space limit as the maximum, and
 * gives freed heap memory back through glibc.
 */
#include "common/platform/ProcessMemory.h"

#include <cerrno>
#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Vexil {

bool ProcessMemory::query()
{
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return false;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (read != 2) {
        errno = EIO;
        return false;
    }
    // The second field counts resident pages; 2500 pages of 4096 bytes give 10,240,000 bytes.
    resident_ = static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return true;
}

std::size_t ProcessMemory::maximumWorkingSet() const
{
    rlimit limit{};
    // A failed call and an unlimited space both give 0.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool ProcessMemory::setWorkingSet(std::size_t, std::size_t) { return true; }

void ProcessMemory::releaseFreedMemory()
{
#if defined(__GLIBC__)
    // Only with glibc; other C libraries do nothing here.
    malloc_trim(0);
#endif
}

}  // namespace Vexil
