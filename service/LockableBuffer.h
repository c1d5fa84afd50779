#pragma once
// A buffer that the agent core keeps by name for the web pages, with the one lock that guards its content.
// Kinds of buffer derive from it; readers look one up by name and test its type.

#include <mutex>

namespace Vexil {

class LockableBuffer {
public:
    LockableBuffer() = default;
    virtual ~LockableBuffer() = default;
    LockableBuffer(const LockableBuffer&) = delete;
    LockableBuffer& operator=(const LockableBuffer&) = delete;

    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
};

}  // namespace Vexil
