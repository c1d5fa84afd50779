/*
 * Runs one TCP connection to a collector as a state machine driven by advanceState and one state
 * timer: resolve, try each resolved endpoint in turn, read single bytes only to notice a close,
 * and write the records given to send or sendRecords. Failures pass through ResolveFailed,
 * ConnectFailed or SendFailed into a timed delay, then back to Initial. Each record's end position
 * waits in unacked_ until the system's acknowledged byte count passes it; records still waiting
 * when the connection is lost set rewind_. takeConfirmed and takeRewind hand both results to the
 * caller.
 */
#include "events/TCPNetworkDestination.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "events/TcpAcknowledged.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::asio::ip::tcp;

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& context, const std::string& host,
                                             std::uint16_t port, const DeliveryTimings& timings)
    : TCPNetworkDestination(context, host, port, timings, NoStart{})
{
    // Starts at once; the NoStart constructor leaves that to subclasses.
    advanceState();
}

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& context, const std::string& host,
                                             std::uint16_t port, const DeliveryTimings& timings, NoStart)
    : NetworkDestination(context, timings), host_(host), port_(port), socket_(context), resolver_(context)
{
}

TCPNetworkDestination::~TCPNetworkDestination()
{
    // Cancelled and closed operations complete with operation_aborted, which their handlers
    // ignore.
    cancelStateTimer();
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool TCPNetworkDestination::isAvailable() const
{
    const auto current = state();
    return current == Connected || current == Sending;
}

std::string TCPNetworkDestination::statusKey() const
{
    return host_ + ":" + std::to_string(port_) + ":TCP:" + stateName();
}

std::string TCPNetworkDestination::displayLabel() const
{
    return xmlEscape(host_) + ":" + std::to_string(port_) + " (TCP)";
}

tcp::socket& TCPNetworkDestination::socket()
{
    return socket_;
}

void TCPNetworkDestination::closeSocket()
{
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
}

// ConnectFailed becomes ConnectDelay with a timer that, after the connect delay, sets Initial and
// calls this again, which resolves anew. SendFailed closes the socket and then, like Disconnected,
// restarts at once; states such as Resolving or Sending change nothing.
void TCPNetworkDestination::advanceState()
{
    switch (state()) {
    case Initial:
        resolve();
        break;
    case ResolveFailed:
        setState(ResolveDelay);
        armStateTimer(timings().resolveDelay, Initial);
        break;
    case ConnectFailed:
        setState(ConnectDelay);
        armStateTimer(timings().connectDelay, Initial);
        break;
    case SendFailed:
        closeSocket();
        [[fallthrough]];
    case Disconnected:
        setState(Initial);
        advanceState();
        break;
    default:
        break;
    }
}

void TCPNetworkDestination::onStateTimer(NetworkDestinationState target)
{
    // An expired state timer cuts whatever is in progress by closing the socket before moving to
    // the target.
    cancelStateTimer();
    closeSocket();
    setState(target);
    advanceState();
}

// The timer re-enters newState after the send-failed hold, so ConnectFailed waits that hold and
// then the connect delay.
void TCPNetworkDestination::setStateAndSchedule(bool, NetworkDestinationState newState)
{
    cancelStateTimer();
    setState(newState);
    armStateTimer(timings().sendFailedHold, newState);
}

void TCPNetworkDestination::resolve()
{
    setState(Resolving);
    resolver_.async_resolve(host_, std::to_string(port_),
                            [this, life = lifeToken()](const boost::system::error_code& code, tcp::resolver::results_type results) {
                                if (code == boost::asio::error::operation_aborted || life.expired()) {
                                    return;
                                }
                                if (code || results.empty()) {
                                    VLOG(Severity::error, "TCP") << "TCPNetworkDestination :  Handle resolve destination failed "
                                                                 << host_ << ":" << port_;
                                    setState(ResolveFailed);
                                    advanceState();
                                    return;
                                }
                                setState(Connecting);
                                // All addresses are kept so connectTo can fall back to the next
                                // one.
                                std::vector<tcp::endpoint> endpoints;
                                for (const auto& entry : results) {
                                    endpoints.push_back(entry.endpoint());
                                }
                                connectTo(std::move(endpoints));
                            });
}

void TCPNetworkDestination::connectTo(std::vector<tcp::endpoint> endpoints)
{
    // endpoints must not be empty: resolve passes at least one and handleConnect only a non-empty
    // remainder. With [A, B], A is tried and [B] is carried to the handler; if A fails, B is tried
    // with nothing left.
    const tcp::endpoint target = endpoints.front();
    endpoints.erase(endpoints.begin());
    boost::system::error_code ignored;
    // After a failed attempt closeSocket has closed it, so it is reopened for the next endpoint's
    // protocol.
    if (!socket().is_open()) {
        socket().open(target.protocol(), ignored);
    }
    socket().async_connect(target, [this, life = lifeToken(), rest = std::move(endpoints)](const boost::system::error_code& code) mutable {
        if (code == boost::asio::error::operation_aborted || life.expired()) {
            return;
        }
        handleConnect(code, std::move(rest));
    });
}

void TCPNetworkDestination::handleConnect(const boost::system::error_code& code, std::vector<tcp::endpoint> remaining)
{
    if (code && !remaining.empty()) {
        closeSocket();
        connectTo(std::move(remaining));
        return;
    }
    // Here ConnectFailed goes straight to the connect delay, without the send-failed hold.
    if (code) {
        VLOG(Severity::error, "TCP") << "TCPNetworkDestination :  Handle connect failed " << host_ << ":" << port_;
        setState(ConnectFailed);
        advanceState();
        return;
    }
    connectionEstablished();
}

void TCPNetworkDestination::connectionEstablished()
{
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    // Positions restart with the connection: ackedBase_ is the acknowledged count now, and later
    // counts are measured from it.
    written_ = 0;
    ackedBase_ = acknowledgedBytes().value_or(0);
    unacked_.clear();
    peerGone_ = false;
    startReading();
    setState(Connected);
    postCallback({});
}

void TCPNetworkDestination::startReading()
{
    // The collector sends nothing we need; reading tells us at once when it closes the connection.
    socket().async_read_some(boost::asio::buffer(&readByte_, 1),
                             [this, life = lifeToken()](const boost::system::error_code& code, std::size_t) {
                                 if (code == boost::asio::error::operation_aborted || life.expired()) {
                                     return;
                                 }
                                 if (!code) {
                                     startReading();
                                     return;
                                 }
                                 // Only a close while connecting, connected or sending counts as a
                                 // lost connection.
                                 const auto current = state();
                                 if (current != Connected && current != Sending && current != Connecting) {
                                     return;
                                 }
                                 VLOG(Severity::info, "TCP") << "TCPNetworkDestination :  Connection closed by "
                                                             << host_ << ":" << port_ << " : " << code.message();
                                 peerGone_ = true;
                                 // During a write, handleWrite sees peerGone_ when the write ends
                                 // and calls connectionLost then, after placing that write's
                                 // records.
                                 if (!writing_) {
                                     connectionLost();
                                 }
                             });
}

void TCPNetworkDestination::writeRecord(WriteHandler handler)
{
    boost::asio::async_write(socket(), boost::asio::buffer(sendBuffer_), std::move(handler));
}

std::optional<std::uint64_t> TCPNetworkDestination::acknowledgedBytes()
{
    // Empty when the system gives no acknowledged count for the socket; handleWrite then confirms
    // records on write completion.
    return tcpBytesAcknowledged(socket().native_handle());
}

void TCPNetworkDestination::trimAcknowledged()
{
    if (unacked_.empty() || !socket().is_open()) {
        return;
    }
    const auto acked = acknowledgedBytes();
    if (!acked || *acked < ackedBase_) {
        return;
    }
    // With ackedBase_ 1000, unacked_ [50, 120, 200] and an acknowledged count of 1130, confirmed
    // is 130: 50 and 120 are popped and confirmed_ grows by 2.
    const std::uint64_t confirmed = *acked - ackedBase_;
    while (!unacked_.empty() && unacked_.front() <= confirmed) {
        unacked_.pop_front();
        ++confirmed_;
    }
}

std::size_t TCPNetworkDestination::takeConfirmed()
{
    const auto current = state();
    // Only a live connection is asked; the count gathered so far is returned and reset to 0 on
    // each call.
    if (current == Connected || current == Sending) {
        trimAcknowledged();
    }
    return std::exchange(confirmed_, 0);
}

bool TCPNetworkDestination::takeRewind()
{
    return std::exchange(rewind_, false);
}

void TCPNetworkDestination::connectionLost()
{
    // What the peer acknowledged before it went is confirmed; only the rest is written again.
    trimAcknowledged();
    // Records past the last acknowledged position must be written again; the caller learns it
    // through takeRewind.
    if (!unacked_.empty()) {
        rewind_ = true;
    }
    unacked_.clear();
    written_ = 0;
    setState(SendFailed);
    setStateAndSchedule(false, ConnectFailed);
}

void TCPNetworkDestination::writeFailed(const boost::system::error_code& code)
{
    VLOG(Severity::trace, "TCP") << "TCPNetworkDestination :  Error while sending the data : " << code.value() << " : "
                                 << code.message();
    connectionLost();
}

void TCPNetworkDestination::send(const std::string& text, Completion completion)
{
    // A single record: one end offset, the text's length.
    sendBuffer_ = text;
    sendEnds_.assign(1, text.size());
    startWrite(std::move(completion));
}

void TCPNetworkDestination::sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion)
{
    // Swapping takes the caller's buffers without copying; the caller gets the previous ones back
    // emptied.
    sendBuffer_.swap(text);
    sendEnds_.swap(ends);
    text.clear();
    ends.clear();
    startWrite(std::move(completion));
}

void TCPNetworkDestination::startWrite(Completion completion)
{
    // writing_ stays true until handleWrite, so a close seen meanwhile waits for the write to end.
    setState(Sending);
    writing_ = true;
    auto* context = &ioContext();
    boost::asio::dispatch(strand_, [this, context, completion = std::move(completion), life = lifeToken()]() mutable {
        if (life.expired()) {
            return;
        }
        writeRecord([this, context, completion = std::move(completion), life](const boost::system::error_code& code,
                                                                              std::size_t bytes) {
            // With the destination gone the completion still runs, posted through the captured
            // io_context pointer instead of this.
            if (life.expired()) {
                boost::asio::post(*context, [completion, code, bytes] { completion(code, bytes); });
                return;
            }
            handleWrite(code, bytes, completion);
        });
    });
}

void TCPNetworkDestination::handleWrite(const boost::system::error_code& code, std::size_t bytes, const Completion& completion)
{
    writing_ = false;
    cancelStateTimer();
    if (code) {
        writeFailed(code);
    } else {
        // sendEnds_ holds cumulative end offsets: [100, 250] records one 100-byte and one 150-byte
        // record, each size capped at 32 bits.
        std::size_t start = 0;
        for (const std::size_t end : sendEnds_) {
            statistics().record(static_cast<std::uint32_t>(std::min<std::size_t>(end - start, 0xFFFFFFFFu)));
            start = end;
        }
        const auto acked = acknowledgedBytes();
        if (!acked) {
            // No receipts from the system: the write completing is all there is to go by.
            confirmed_ += sendEnds_.size();
        } else if (plainBytes()) {
            // Each record ends at written_ plus its offset: written_ 500 and ends [100, 250] give
            // positions 600 and 750.
            for (const std::size_t end : sendEnds_) {
                unacked_.push_back(written_ + end);
            }
        } else {
            // Whatever the stream layer added, the write's last byte is at most where the socket now stands.
            const std::uint64_t position = *acked + tcpBytesQueued(socket().native_handle()) - ackedBase_;
            // All records of the write share that position, so they are confirmed together once
            // everything sent so far is acknowledged.
            unacked_.insert(unacked_.end(), sendEnds_.size(), position);
        }
        written_ += sendBuffer_.size();
        if (peerGone_) {
            connectionLost();
        } else {
            setState(Connected);
        }
    }
    // The completion is always posted, never called from inside this handler.
    boost::asio::post(ioContext(), [completion, code, bytes] { completion(code, bytes); });
}

}  // namespace Vexil
