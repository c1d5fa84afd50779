/*
 * Hands out node ids from one atomic counter for the whole process.
 */
#include "events/EventNode.h"

#include <atomic>

namespace Vexil {

namespace {

std::atomic<std::uint64_t> nodeCounter{1};

}  // namespace

std::uint64_t EventNode::nextId() { return nodeCounter.fetch_add(1); }

}  // namespace Vexil
