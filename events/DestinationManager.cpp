/*
 * Runs every destination worker on one I/O context, created per run. start() makes the Run, and
 * operator() arms the check timer at zero delay and runs the context. checkQueues then re-arms
 * itself every queueCheck and builds a worker for each cache queue that has no entry yet. onStop
 * has every worker finish its delivery, then shuts them down and stops the context, which makes
 * operator() return and clear the workers. reconfigure removes changed workers and sets holding_
 * while configure runs, so no check builds a worker from a half-applied configuration. mutex_
 * guards workers_, run_ and holding_.
 */
#include "events/DestinationManager.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "events/DestinationConfig.h"
#include "events/DestinationWorker.h"
#include "events/EventCache.h"
#include "events/FileDestination.h"
#include "events/Queue.h"
#include "events/SSLAuthTCPNetworkDestination.h"
#include "events/SSLTCPNetworkDestination.h"
#include "events/TCPNetworkDestination.h"
#include "events/UDPNetworkDestination.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Whether the destination a worker was built for is the one the configuration describes: the same queue (target,
// format and rate limits) and the same parts of the target that the queue's key leaves out.
bool sameDestination(const DestinationConfig& built, const DestinationConfig& wanted)
{
    // Differing kinds fail here, so the comparisons below only read the part of each configuration
    // that the kind selects.
    if (built.configId() != wanted.configId() || built.kind != wanted.kind) return false;
    if (built.kind == DestinationConfig::fileKind) {
        const FileTarget &a = built.file, &b = wanted.file;
        // Any difference here retires the worker even when configId is equal, for example
        // maxFileSizeMiB going from 10 to 20.
        return a.path == b.path && a.stampFileNames == b.stampFileNames && a.useUtc == b.useUtc &&
               a.maxFileSizeMiB == b.maxFileSizeMiB;
    }
    const NetworkTarget &a = built.target, &b = wanted.target;
    return a.protocol == b.protocol && a.verificationMode == b.verificationMode && a.host == b.host &&
           a.port == b.port && a.authKey == b.authKey;
}

}  // namespace

// The I/O context of a run and its check timer. The context is shared so that a destination handed to a web page
// never outlives the context its timers and sockets belong to.
struct DestinationManager::Run {
    // Shared rather than owned, so a destination returned by destinations() can keep the context
    // alive after run_ is reset.
    std::shared_ptr<boost::asio::io_context> context = std::make_shared<boost::asio::io_context>();
    std::unique_ptr<boost::asio::steady_timer> checkTimer;
};

DestinationManager::DestinationManager(EventCache& eventCache, const DeliveryTimings& timings)
    : eventCache_(eventCache), timings_(timings)
{
}

DestinationManager::~DestinationManager()
{
    if (isRunning()) {
        stop();
    }
    std::lock_guard lock(mutex_);
    // Workers are cleared before run_ is reset because their timers belong to its context and must
    // be destroyed first.
    workers_.clear();
    run_.reset();
    callback_ = nullptr;
}

void DestinationManager::setAvailabilityCallback(AvailabilityCallback callback)
{
    // Not locked: the header's rule to set it before start keeps the manager thread from reading
    // it concurrently.
    callback_ = std::move(callback);
}

void DestinationManager::start()
{
    {
        std::lock_guard lock(mutex_);
        if (!isRunning()) {
            // A new context for every run, made before the thread so that a wake or stop right after start is kept.
            // Deleting the previous one drops the handlers still queued there, and with them old workers.
            run_.reset();
            run_ = std::make_unique<Run>();
            run_->checkTimer = std::make_unique<boost::asio::steady_timer>(*run_->context);
        }
    }
    Thread::start();
}

void DestinationManager::operator()()
{
    std::shared_ptr<boost::asio::io_context> context;
    {
        std::lock_guard lock(mutex_);
        if (!run_ || !run_->checkTimer) {
            return;
        }
        context = run_->context;
        // A zero delay makes the first check run as soon as the context runs, instead of one
        // queueCheck later.
        run_->checkTimer->expires_after(std::chrono::microseconds(0));
        run_->checkTimer->async_wait([this](const boost::system::error_code& code) {
            // operation_aborted comes from onStop cancelling the timer; the check chain then ends
            // there.
            if (code != boost::asio::error::operation_aborted) checkQueues(code);
        });
    }
    // Returns once finish() stops the context; until then the re-armed check timer always leaves
    // work queued.
    context->run();

    // Once the run ends nothing delivers, so the state is reset without calling the callback.
    allUnavailable_ = true;
    std::lock_guard lock(mutex_);
    run_->checkTimer.reset();
    workers_.clear();
    // Clears the stopped state that stop() left on this context.
    context->restart();
}

void DestinationManager::onStop()
{
    std::lock_guard lock(mutex_);
    if (!run_) {
        return;
    }
    // Entries with an empty worker, whose destination could not be built, have nothing to finish.
    std::vector<std::shared_ptr<DestinationWorker>> workers;
    for (const auto& [queue, worker] : workers_) {
        if (worker) workers.push_back(worker);
    }
    // The workers first wait, for a bounded time, until the peers have acknowledged what they sent, so that the
    // saved queues repeat none of it; then they stop and, after them, the context.
    auto finish = [workers, context = run_->context.get()] {
        for (const auto& worker : workers) worker->shutdown();
        context->stop();
    };
    // Shared by every completion callback: with three workers, the third callback takes it from 1
    // to 0 and calls finish.
    auto remaining = std::make_shared<std::size_t>(workers.size());
    // With no workers no callback would ever bring the count to zero, so finish is posted
    // directly.
    if (workers.empty()) {
        boost::asio::post(*run_->context, finish);
    }
    for (const auto& worker : workers) {
        // Posted so finishDelivery runs on the context thread, like every other handler of the
        // worker.
        boost::asio::post(*run_->context, [worker, remaining, finish, limit = timings_.stopAcknowledgeWait] {
            worker->finishDelivery(limit, [remaining, finish] {
                if (--*remaining == 0) finish();
            });
        });
    }
    if (run_->checkTimer) {
        // Stops the periodic check, so no new worker is built while the others finish.
        run_->checkTimer->cancel();
    }
}

void DestinationManager::reconfigure(const std::vector<DestinationConfig>& configurations,
                                     const std::function<void()>& configure)
{
    std::map<std::string, const DestinationConfig*> wanted;
    // Keyed by configId; emplace keeps the first of two configurations with the same id. The
    // pointers are valid only during this call.
    for (const auto& configuration : configurations) wanted.emplace(configuration.configId(), &configuration);
    std::vector<std::shared_ptr<DestinationWorker>> leaving;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        if (isRunning() && run_ && run_->checkTimer) {
            // held records that this call set the hold, so resume clears only a hold it placed.
            held = holding_ = true;
            for (auto entry = workers_.begin(); entry != workers_.end();) {
                const auto found = wanted.find(entry->first->key());
                // A worker stays only when its queue's key names a wanted configuration and that
                // configuration would build the same destination.
                if (found != wanted.end() && sameDestination(entry->first->destinationConfig(), *found->second)) {
                    ++entry;
                    continue;
                }
                // Entries with an empty worker are erased too, so the next check tries to build
                // their destination again.
                if (entry->second) leaving.push_back(entry->second);
                entry = workers_.erase(entry);
            }
        }
    }
    // Called outside the lock because retire takes mutex_ itself and then blocks until the workers
    // end.
    if (!leaving.empty()) retire(std::move(leaving));
    const auto resume = [this, held] {
        if (!held) return;
        std::lock_guard lock(mutex_);
        holding_ = false;
        // An immediate check gives queues left without a worker, including any that configure
        // added, one without waiting a full queueCheck.
        if (run_) boost::asio::post(*run_->context, [this] { checkQueues({}); });
    };
    try {
        configure();
    } catch (...) {
        resume();
        throw;
    }
    resume();
}

void DestinationManager::retire(std::vector<std::shared_ptr<DestinationWorker>> workers)
{
    VLOG(Severity::debug, "DM") << "DM: Replacing " << workers.size() << " destination worker(s) of a changed configuration";
    // The promise is set on the context thread by finish; the future lets this thread wait for it.
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    const auto limit = timings_.stopAcknowledgeWait;
    {
        std::lock_guard lock(mutex_);
        boost::asio::post(*run_->context, [workers = std::move(workers), ended, limit] {
            auto remaining = std::make_shared<std::size_t>(workers.size());
            // A shared copy keeps the workers alive until finish releases them on the context
            // thread, independent of the posted handler's lifetime.
            auto held = std::make_shared<std::vector<std::shared_ptr<DestinationWorker>>>(workers);
            const auto finish = [held, ended] {
                for (const auto& worker : *held) worker->shutdown();
                // Released on the I/O context, with the sockets, files and timers of their destinations.
                held->clear();
                ended->set_value();
            };
            for (const auto& worker : workers)
                worker->finishDelivery(limit, [remaining, finish] {
                    if (--*remaining == 0) finish();
                });
        });
    }
    // Each worker ends by the limit at the latest: only a stalled I/O context keeps them longer.
    if (future.wait_for(limit + timings_.queueCheck) != std::future_status::ready)
        VLOG(Severity::error, "DM") << "DM: The workers of changed destinations did not stop in time";
}

void DestinationManager::wake()
{
    if (!isRunning()) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (run_) {
        // Posted so the callback runs on the manager thread, like the calls from checkQueues.
        boost::asio::post(*run_->context, [this] { notifyAvailability({}); });
    }
}

void DestinationManager::notifyAvailability(const boost::system::error_code& code)
{
    if (code == boost::asio::error::operation_aborted) {
        return;
    }
    if (callback_) {
        // Reports the value the last check stored, without checking the destinations again.
        callback_(allUnavailable_);
    }
}

std::vector<std::shared_ptr<Destination>> DestinationManager::destinations()
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Destination>> result;
    for (const auto& [queue, worker] : workers_) {
        if (!worker) continue;
        // Destroyed before the context it belongs to.
        auto holder = std::make_shared<std::pair<std::shared_ptr<boost::asio::io_context>, std::shared_ptr<Destination>>>(
            run_->context, worker->destination());
        // The aliasing constructor makes the returned pointer own the whole pair while pointing at
        // the destination, and a pair destroys its second member before its first.
        result.emplace_back(holder, holder->second.get());
    }
    return result;
}

void DestinationManager::checkQueues(const boost::system::error_code&)
{
    if (!isRunning()) {
        return;
    }
    VLOG(Severity::trace, "DM") << "Checking Queues";
    // Stays true only while no worker's destination is available; with no queues at all,
    // everything counts as unavailable.
    bool anyUnavailable = true;
    // Iterates the cache's snapshot without holding mutex_, since createWorker takes the lock
    // itself.
    for (const auto& [key, entry] : eventCache_.snapshot()) {
        std::shared_ptr<DestinationWorker> worker;
        bool known = false;
        bool holding = false;
        {
            std::lock_guard lock(mutex_);
            const auto found = workers_.find(entry.queue);
            known = found != workers_.end();
            if (known) worker = found->second;
            holding = holding_;
        }
        // A known entry, even an empty one, is never rebuilt here, and nothing is built while a
        // reconfiguration holds.
        if (!known && !holding) {
            worker = createWorker(entry.queue);
            if (worker) worker->start();
        }
        if (worker && worker->destination()->isAvailable()) {
            anyUnavailable = false;
        }
    }
    // The callback fires only on a change, not on every check.
    if (anyUnavailable != allUnavailable_) {
        allUnavailable_ = anyUnavailable;
        notifyAvailability({});
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& [queue, worker] : workers_) {
            if (!worker) continue;
            const auto& statistics = worker->destination()->statistics();
            VLOG(Severity::trace, "DM") << queue->label() << " -> " << worker->destination()->statusKey() << " "
                                        << formatByteSize(statistics.currentRate()) << ", "
                                        << statistics.currentEventRate() << "EPS";
        }
        if (run_ && run_->checkTimer) {
            // Each pass schedules the next one; once operator() resets the timer, the chain ends.
            run_->checkTimer->expires_after(timings_.queueCheck);
            run_->checkTimer->async_wait([this](const boost::system::error_code& code) {
                if (code != boost::asio::error::operation_aborted) checkQueues(code);
            });
        }
    }
}

std::shared_ptr<DestinationWorker> DestinationManager::createWorker(const std::shared_ptr<Queue>& queue)
{
    // A copy, taken once: the worker is built for this configuration even if the queue's changes
    // later.
    const DestinationConfig configuration = queue->destinationConfig();
    // Any kind other than networkKind gets a file destination.
    std::shared_ptr<Destination> destination = configuration.kind == DestinationConfig::networkKind
                                                   ? createNetworkDestination(configuration)
                                                   : createFileDestination(configuration);
    std::shared_ptr<DestinationWorker> worker;
    if (destination) {
        // Not started here; checkQueues starts it after createWorker returns.
        worker = std::make_shared<DestinationWorker>(*run_->context, queue, destination, timings_);
    } else {
        VLOG(Severity::error, "DM") << "DM: No destination can deliver to " << configuration.describeTarget()
                                    << "; its events stay queued";
    }
    std::lock_guard lock(mutex_);
    // An empty worker is stored too, which marks the queue as tried for this run.
    workers_[queue] = worker;
    return worker;
}

std::shared_ptr<Destination> DestinationManager::createNetworkDestination(const DestinationConfig& configuration)
{
    // Empty when no run exists, as after the destructor reset run_.
    if (!run_) return {};
    auto& context = *run_->context;
    const NetworkTarget& target = configuration.target;
    switch (target.protocol) {
    case Protocol::UDP:
        return std::make_shared<UDPNetworkDestination>(context, target.host, target.port, timings_);
    case Protocol::TCP:
        return std::make_shared<TCPNetworkDestination>(context, target.host, target.port, timings_);
    case Protocol::TLS:
        return std::make_shared<SSLTCPNetworkDestination>(context, target.host, target.port, target.verificationMode,
                                                          timings_);
    case Protocol::TLS_AUTH:
        return std::make_shared<SSLAuthTCPNetworkDestination>(context, target.host, target.port,
                                                              target.verificationMode, target.authKey, timings_);
    default:
        VLOG(Severity::error, "DM") << "DM: Protocol " << static_cast<int>(target.protocol) << " is not supported for "
                                    << target.toString();
        return {};
    }
}

std::shared_ptr<Destination> DestinationManager::createFileDestination(const DestinationConfig& configuration)
{
    if (!run_) return {};
    return std::make_shared<FileDestination>(*run_->context, configuration.file, timings_);
}

}  // namespace Vexil
