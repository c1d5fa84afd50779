#pragma once
// One network adapter of the host with its kept IPv4 addresses, and the two texts the console uses to carry and
// show a chosen adapter address: stored "name|description|dhcp|address", display "description mode address".

#include <boost/asio/ip/address.hpp>
#include <boost/logic/tribool.hpp>

#include <string>
#include <vector>

namespace Vexil {

class NetworkAdapter {
public:
    NetworkAdapter() = default;

    // True, or raises ValidationException when the address, name or description is missing.
    bool validate(const std::string& address) const;
    std::string toText(const std::string& address) const;
    std::string toDisplayText(const std::string& address) const;
    // Fills the record from a stored text; raises ValidationException (and the address parser's error).
    void parse(const std::string& text);

    std::string name = "00000000-0000-0000-0000-000000000000";
    std::string description;
    boost::logic::tribool dhcp = boost::logic::indeterminate;
    std::vector<boost::asio::ip::address> addresses;
};

}  // namespace Vexil
