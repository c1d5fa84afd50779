#pragma once
// The worker thread that delivers queued events. One I/O context carries every destination socket, file, timer and
// worker of the agent. Every few seconds it gives each queue of the event cache that has none yet a destination
// and a worker, and reports to the agent core whether any destination is available.

#include "common/Thread.h"
#include "events/DeliveryTimings.h"

#include <boost/system/error_code.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Vexil {

class Destination;
class DestinationWorker;
class EventCache;
class Queue;
struct DestinationConfig;

class DestinationManager : public Thread {
public:
    using AvailabilityCallback = std::function<void(bool allUnavailable)>;

    // The agent core owns the event cache and outlives the manager.
    explicit DestinationManager(EventCache& eventCache, const DeliveryTimings& timings = {});
    ~DestinationManager() override;

    // Set before start; called on the manager thread when availability changes (true: none available).
    void setAvailabilityCallback(AvailabilityCallback callback);
    // While running: hands the current availability to the callback.
    void wake();
    // One per worker, for the web pages; each keeps what it needs alive even after the manager stops.
    std::vector<std::shared_ptr<Destination>> destinations();

    void start() override;
    // The thread body: runs the I/O context until stopped.
    void operator()() override;

    // Builds the destination a configuration describes; empty for a protocol no destination speaks.
    std::shared_ptr<Destination> createNetworkDestination(const DestinationConfig& configuration);
    std::shared_ptr<Destination> createFileDestination(const DestinationConfig& configuration);

protected:
    void onStop() override;

private:
    struct Run;
    void checkQueues(const boost::system::error_code& code);
    void notifyAvailability(const boost::system::error_code& code);
    std::shared_ptr<DestinationWorker> createWorker(const std::shared_ptr<Queue>& queue);

    EventCache& eventCache_;
    AvailabilityCallback callback_;
    bool allUnavailable_ = true;
    // A queue whose destination could not be built maps to an empty worker: it is not tried again this run.
    std::map<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>, std::owner_less<>> workers_;
    std::unique_ptr<Run> run_;
    std::mutex mutex_;
    DeliveryTimings timings_;
};

}  // namespace Vexil
