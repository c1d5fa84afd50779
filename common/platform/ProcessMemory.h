#pragma once
// The process's memory counters as the agent watches them: the working set is the resident size. A fixed working
// set has no Linux equivalent: setting it succeeds without effect.

#include <cstddef>

namespace Vexil {

class ProcessMemory {
public:
    // Reads /proc/self/statm; false (errno set) when it cannot be read.
    bool query();
    std::size_t workingSetSize() const { return resident_; }
    // The limits the process runs with: no minimum, and the address-space limit (0 when unlimited).
    std::size_t minimumWorkingSet() const { return 0; }
    std::size_t maximumWorkingSet() const;

    static bool setWorkingSet(std::size_t minimum, std::size_t maximum);
    // Hands the heap memory freed so far back to the system, as trimming the working set does: after a large
    // transient load (a pushed configuration) the process does not keep its peak.
    static void releaseFreedMemory();

private:
    std::size_t resident_ = 0;
};

}  // namespace Vexil
