/*
 * Sends records as UDP datagrams to one resolved host and port, driven by a state machine on the
 * io_context. Construction starts resolution; a successful resolve opens a socket for the target's
 * family and marks the destination Connected, and each send moves it to Sending under a timeout. A
 * failed resolve, a send error or an expired send timeout closes the socket and arms a timer whose
 * expiry returns to Initial and resolves again. Completions are posted to the io_context and are
 * not run inside send or the send handler.
 */
#include "events/UDPNetworkDestination.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::asio::ip::udp;

UDPNetworkDestination::UDPNetworkDestination(boost::asio::io_context& context, const std::string& host,
                                             std::uint16_t port, const DeliveryTimings& timings)
    : NetworkDestination(context, timings), resolver_(context), socket_(context), host_(host), port_(port)
{
    advanceState();
}

UDPNetworkDestination::~UDPNetworkDestination()
{
    // Timer, resolver and socket are stopped first so no pending step drives the machine further;
    // any handler still queued checks its life token before touching members.
    cancelStateTimer();
    resolver_.cancel();
    closeSocket();
}

bool UDPNetworkDestination::isAvailable() const
{
    const auto current = state();
    // send() raises only in the states other than these two.
    return current == Connected || current == Sending;
}

std::string UDPNetworkDestination::statusKey() const
{
    // For example host "logs" and port 514 give "logs:514:UDP:" followed by the current state's
    // name.
    return host_ + ":" + std::to_string(port_) + ":UDP:" + stateName();
}

std::string UDPNetworkDestination::displayLabel() const
{
    return xmlEscape(host_) + ":" + std::to_string(port_) + " (UDP)";
}

void UDPNetworkDestination::closeSocket()
{
    // Close errors are dropped because this runs on sockets that may be closed already or never
    // opened.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void UDPNetworkDestination::advanceState()
{
    // Resolving, Connected, Sending and the two delay states take no action here; they wait for a
    // resolver callback, a send completion or the state timer.
    switch (state()) {
    case Initial:
        resolve();
        break;
    case ResolveFailed:
        setState(ResolveDelay);
        armStateTimer(timings().resolveDelay, Initial);
        break;
    case SendFailed:
        closeSocket();
        setState(ConnectDelay);
        armStateTimer(timings().connectDelay, Initial);
        break;
    case Disconnected:
        // Disconnected only becomes Initial; resolution starts on the next call of advanceState.
        setState(Initial);
        break;
    default:
        break;
    }
}

void UDPNetworkDestination::onStateTimer(NetworkDestinationState target)
{
    // The socket is closed before each timed step, so a send still pending when its timeout fires
    // is cancelled and the next round opens a fresh socket.
    closeSocket();
    setState(target);
    advanceState();
}

void UDPNetworkDestination::resolve()
{
    setState(Resolving);
    resolver_.async_resolve(host_, std::to_string(port_),
                            [this, life = lifeToken()](const boost::system::error_code& code, udp::resolver::results_type results) {
                                // operation_aborted comes from resolver_.cancel() in the
                                // destructor, after which no member may be used.
                                if (code == boost::asio::error::operation_aborted || life.expired()) {
                                    return;
                                }
                                if (code || results.empty()) {
                                    VLOG(Severity::error, "TCP") << "UDPNetworkDestination :  Handle resolve destination failed "
                                                                 << host_ << ":" << port_;
                                    setState(ResolveFailed);
                                    advanceState();
                                    return;
                                }
                                setState(Connected);
                                postCallback({});
                                target_ = results.begin()->endpoint();
                                // Opened for the target's own family: an IPv6 target gets an IPv6 socket.
                                boost::system::error_code openError;
                                // A socket left from an earlier round is closed first, since
                                // opening an already open socket fails.
                                closeSocket();
                                socket_.open(target_.protocol(), openError);
                                // An open failure is only logged; the state stays Connected.
                                if (openError) {
                                    VLOG(Severity::error, "TCP") << "UDPNetworkDestination : Handle resolve destination failed "
                                                                 << host_ << ":" << port_ << " : " << openError.message();
                                }
                            });
}

void UDPNetworkDestination::send(const std::string& text, Completion completion)
{
    if (!isAvailable()) {
        throw std::runtime_error("UDPDestination Not Available");
    }
    // For example a 65508-byte record completes with message_size; the state is unchanged and no
    // timer is armed.
    if (text.size() > maxDatagram) {
        boost::asio::post(ioContext(), [completion = std::move(completion)] {
            completion(boost::asio::error::message_size, 0);
        });
        return;
    }
    sendBuffer_ = text;
    setState(Sending);
    // Unless the send handler cancels it first, the timer fires with SendFailed, and onStateTimer
    // then closes the socket and schedules a new resolve.
    armStateTimer(timings().sendTimeout, SendFailed);
    auto* context = &ioContext();
    // sendBuffer_ keeps the bytes alive because the asynchronous send reads them until it
    // completes.
    boost::asio::dispatch(strand_, [this, context, completion = std::move(completion), life = lifeToken()]() mutable {
        if (life.expired()) {
            return;
        }
        socket_.async_send_to(boost::asio::buffer(sendBuffer_), target_,
                              [this, context, completion = std::move(completion), life](const boost::system::error_code& code,
                                                                                        std::size_t bytes) {
                                  // The completion is still posted, through the io_context pointer
                                  // captured earlier, so the caller learns the outcome of its
                                  // record even when the destination is gone.
                                  if (life.expired()) {
                                      boost::asio::post(*context, [completion, code, bytes] { completion(code, bytes); });
                                      return;
                                  }
                                  handleSend(code, bytes, completion);
                              });
    });
}

void UDPNetworkDestination::handleSend(const boost::system::error_code& code, std::size_t bytes, const Completion& completion)
{
    // Cancels the send timeout armed in send().
    cancelStateTimer();
    if (code) {
        VLOG(Severity::trace, "TCP") << "UDPNetworkDestination :  Error while sending the data : " << code.value() << " : "
                                     << code.message();
        setState(SendFailed);
        advanceState();
    } else {
        // statistics().record takes a 32-bit count, so a larger count is left out of the
        // statistics.
        if (bytes <= 0xFFFFFFFFu) {
            statistics().record(static_cast<std::uint32_t>(bytes));
        }
        setState(Connected);
    }
    // Posted, so the completion runs after this handler has finished changing the state.
    boost::asio::post(ioContext(), [completion, code, bytes] { completion(code, bytes); });
}

}  // namespace Vexil
