/*
 * Checks and normalises the host text held in value_. validate strips every space from it and
 * accepts it at once if it parses as an IPv4 address. Otherwise, unless the mode is ipv4Only, it
 * applies checkHostName's label rules and, when resolve_ is set, a blocking lookup. Any rejection
 * is a ValidationException carrying the reason and the text.
 */
#include "common/HostValidator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace Vexil {

namespace {

bool isAlnum(char c)
{
    // Uses ASCII ranges only, so the result does not depend on the locale as std::isalnum would.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

HostValidator::HostValidator(int hostMode, int addressFamily, bool resolve)
    : addressFamily_(addressFamily), hostMode_(hostMode), resolve_(resolve)
{
}

void HostValidator::validate()
{
    if (value_.empty()) return;
    value_.erase(std::remove(value_.begin(), value_.end(), ' '), value_.end());
    const std::string& text = value_;

    boost::system::error_code ec;
    // The error-code overload reports a bad address in ec instead of throwing, and the parsed
    // address itself is not kept.
    boost::asio::ip::make_address_v4(text, ec);
    if (hostMode_ == ipv4Only) {
        if (ec) throw ValidationException("Invalid IPv4 address: " + text + ": " + ec.message());
        return;
    }
    // Outside ipv4Only mode, a valid address needs no name check or lookup.
    if (!ec) return;

    checkHostName(text);
    if (!resolve_) return;

    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    // Only whether the lookup fails matters; the endpoints it finds are discarded.
    resolver.resolve(text, "", boost::asio::ip::resolver_base::v4_mapped, ec);
    if (ec) throw ValidationException("Hostname Resolution error: " + text + ": " + ec.message());
}

void HostValidator::checkHostName(const std::string& text) const
{
    if (text.empty()) throw ValidationException("Input ip/hostname is empty.");
    if (text.size() >= 256) throw ValidationException("Input ip/hostname length exceeds 255 characters.");
    if (text.front() == '.') throw ValidationException("Input ip/hostname cannot start with '.' character");

    std::size_t start = 0;
    // start may reach text.size(), so the label after the last dot is visited; start then passes
    // the end and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        if (start == end) {
            // A trailing dot (or the one after it) closes the name; any other empty label is a fault.
            const bool last = end == text.size() || end + 1 == text.size();
            if (!last) throw ValidationException("Empty segment found at index " + std::to_string(start));
        } else {
            if (end - start > 63) throw ValidationException("Invalid segment length at index " + std::to_string(start));
            if (!isAlnum(text[start]))
                throw ValidationException("Invalid first character in segment at index " + std::to_string(start));
            if (!isAlnum(text[end - 1]))
                throw ValidationException("Invalid last character in segment at index " + std::to_string(end - 1));
            // Only inner characters may be '-' or '_': "my_host-1" passes and "-a" fails on its
            // first character. A one-character label is covered by the first and last tests alone.
            for (std::size_t i = start + 1; i + 1 < end; ++i) {
                if (!isAlnum(text[i]) && text[i] != '-' && text[i] != '_')
                    throw ValidationException("Invalid character in segment at index " + std::to_string(i));
            }
        }
        start = end + 1;
    }
}

}  // namespace Vexil
