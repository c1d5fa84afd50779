/*
 * FakeProbe answers each HostProbe query it overrides from a public field that the test sets
 * beforehand, so code built on HostProbe sees exactly the facts the test chooses. fileInfo is the
 * exception: it reports failure for every path. The adapter helper builds AdapterFacts entries for
 * the adapters table.
 */
#pragma once
// A host whose raw facts the test sets, for tests of the host facts and of their users.

#include "common/platform/HostProbe.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class FakeProbe : public HostProbe {
public:
    // Defaults to an empty list rather than nullopt, so by default adapters() reports a host with
    // no adapters.
    std::optional<std::vector<AdapterFacts>> table = std::vector<AdapterFacts>{};
    std::string netbios = "NODE1";
    std::string fqdn = "Node1.Example.COM";
    // The default WindowsVersion is present, not nullopt.
    std::optional<WindowsVersion> version = WindowsVersion();
    std::optional<std::string> product;
    std::string user;
    std::filesystem::path executable = "/opt/vexil/bin/VexilMSSQL";
    // The process table defaults to empty in the same way as the adapter table.
    std::optional<std::vector<ProcessEntry>> table2 = std::vector<ProcessEntry>{};
    std::uint32_t self = 100;

    std::optional<std::vector<AdapterFacts>> adapters() override { return table; }
    std::string netbiosName() override { return netbios; }
    std::string dnsFullyQualifiedName() override { return fqdn; }
    std::optional<WindowsVersion> windowsVersion() override { return version; }
    std::optional<std::string> productName() override { return product; }
    std::string processUser() override { return user; }
    std::filesystem::path executablePath() override { return executable; }
    // Writes nothing into the FileInfo and returns false for any path.
    bool fileInfo(const std::filesystem::path&, FileInfo&) override { return false; }
    std::optional<std::vector<ProcessEntry>> processes() override { return table2; }
    std::uint32_t currentProcessId() override { return self; }
};

// The adapter name is the description in braces, and the last MAC byte is the name's length. For
// example, adapter("eth0", ...) gets the name {eth0} and a MAC ending in 0x04, so names of
// different lengths get distinct MACs.
inline AdapterFacts adapter(const std::string& name, std::uint32_t type, std::vector<std::string> ipv4, bool dhcp = false)
{
    AdapterFacts a;
    a.adapterName = "{" + name + "}";
    a.description = name;
    a.type = type;
    a.ipv4 = std::move(ipv4);
    a.dhcpEnabled = dhcp;
    a.address = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<std::uint8_t>(name.size())};
    return a;
}

}  // namespace Vexil
