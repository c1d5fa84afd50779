#pragma once
// The worker thread that delivers queued events. One I/O context carries every destination socket, file, timer and
// worker of the agent. Every few seconds it gives each queue of the event cache that has none yet a destination
// and a worker, and reports to the agent core whether any destination is available. A change of configuration
// replaces only the workers of the destinations it changes or removes: the others keep their connections and what
// they sent with them, so that a reset repeats nothing to a collector that is slow to acknowledge.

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
    // While running: the workers of destinations that are not among the configurations, or whose destination would
    // now be built otherwise, finish their delivery (each waits up to the stop's acknowledgement wait for its peer)
    // and stop; then configure runs on the caller's thread, and the queues left without a worker get one at once.
    // The other workers go on throughout. Not running: configure only.
    void reconfigure(const std::vector<DestinationConfig>& configurations, const std::function<void()>& configure);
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
    // Ends the workers on the I/O context as a stop does, each after its delivery finished; waits until they ended.
    void retire(std::vector<std::shared_ptr<DestinationWorker>> workers);

    EventCache& eventCache_;
    AvailabilityCallback callback_;
    bool allUnavailable_ = true;
    // A queue whose destination could not be built maps to an empty worker: it is not tried again this run.
    std::map<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>, std::owner_less<>> workers_;
    std::unique_ptr<Run> run_;
    // Set while a reconfiguration changes the queues: no worker is made for a queue meanwhile.
    bool holding_ = false;
    std::mutex mutex_;
    DeliveryTimings timings_;
};

}  // namespace Vexil
