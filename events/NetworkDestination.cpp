/*
 * Keeps a network destination's connection state in an atomic and turns it into log and web-page
 * texts. The state number indexes stateTexts, so the rows follow NetworkDestinationState values 0
 * to 14 in order. One steady timer drives delayed state changes. armStateTimer stores its expiry
 * so other threads can show a countdown for the two delay states. Its handler calls the subclass's
 * onStateTimer unless the wait was aborted or the life token has expired.
 */
#include "events/NetworkDestination.h"

#include <array>

namespace Vexil {
namespace {

struct StateTexts {
    const char* name;
    const char* htmlClass;
    const char* htmlText;
};

// Rows are indexed by state value. The two delay rows end in "(" because stateText appends the
// seconds left and ")".
constexpr std::array<StateTexts, 15> stateTexts{{
    {"Initial", "error", "Initial"},
    {"Resolving", "success", "Resolving"},
    {"Resolve Failed", "error", "Resolve Failed"},
    {"Resolve Delay (", "error", "Resolve Delay ("},
    {"Connecting", "informational", "Connecting"},
    {"Connect Failed", "error", "Connect Failed"},
    {"Connect Delay (", "error", "Connect Delay ("},
    {"Connected", "success", "Connected"},
    {"Disconnected", "error", "Disconnected"},
    {"Sending", "success", "Sending"},
    {"Send Failed", "error", "Send Failed"},
    {"Handshake", "success", "Handshake"},
    {"Handshake Failed", "error", "Handshake Failed"},
    {"Authenticating TLS", "success", "Authenticating"},
    {"TLS Authentication Failed", "error", "Authentication Failed"},
}};

bool isDelay(std::int32_t state)
{
    // Only these two states show a countdown.
    return state == ResolveDelay || state == ConnectDelay;
}

}  // namespace

NetworkDestination::NetworkDestination(boost::asio::io_context& context, const DeliveryTimings& timings)
    : Destination(context, timings), strand_(boost::asio::make_strand(context)), stateTimer_(context)
{
}

NetworkDestination::~NetworkDestination()
{
    // Cancelling makes a pending wait complete with operation_aborted, which the handler ignores.
    stateTimer_.cancel();
}

void NetworkDestination::armStateTimer(DeliveryTimings::Duration delay, NetworkDestinationState target)
{
    // Re-arming a pending timer cancels its earlier wait, so only the newest target reaches
    // onStateTimer.
    stateTimer_.expires_after(delay);
    // The raw steady_clock tick count is stored, and stateText rebuilds the time point from it
    // without touching the timer.
    expiry_.store(stateTimer_.expiry().time_since_epoch().count());
    // The handler returns without using this once the captured life token has expired.
    stateTimer_.async_wait([this, target, life = lifeToken()](const boost::system::error_code& code) {
        if (code == boost::asio::error::operation_aborted || life.expired()) {
            return;
        }
        onStateTimer(target);
    });
}

void NetworkDestination::cancelStateTimer()
{
    stateTimer_.cancel();
}

std::string NetworkDestination::stateText() const
{
    const std::int32_t state = state_.load();
    if (state < 0 || state >= static_cast<std::int32_t>(stateTexts.size())) {
        // A state outside the table yields empty text.
        return {};
    }
    std::string text = stateTexts[static_cast<std::size_t>(state)].name;
    if (isDelay(state)) {
        const auto expiry = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(expiry_.load()));
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(expiry - std::chrono::steady_clock::now());
        // Microseconds divided by 1000000 truncate toward zero. For example, 29.8 s left shows
        // "Connect Delay (29)". Once the expiry has passed, the value can go to 0 or below.
        text += std::to_string(left.count() / 1000000) + ")";
    }
    return text;
}

std::string NetworkDestination::stateName() const
{
    // For example, "Connected:Available:1".
    return stateText() + ":Available:" + (isAvailable() ? "1" : "0");
}

std::string NetworkDestination::statusHtml() const
{
    const std::int32_t state = state_.load();
    if (state < 0 || state >= static_cast<std::int32_t>(stateTexts.size())) {
        // An unknown state gives a span with an empty class and no text.
        return "<span class=''></span>";
    }
    const StateTexts& texts = stateTexts[static_cast<std::size_t>(state)];
    std::string text = texts.htmlText;
    if (isDelay(state)) {
        // Delay states show the live countdown instead of the fixed page text. For example, "<span
        // class='error'>Resolve Delay (12)</span>".
        text = stateText();
    }
    return std::string("<span class='") + texts.htmlClass + "'>" + text + "</span>";
}

}  // namespace Vexil
