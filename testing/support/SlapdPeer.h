#pragma once
// A real directory for tests: a slapd of the test's own (own config, database and pid file in a temporary folder),
// in the foreground, on 127.0.0.1 at a free port, loaded from an LDIF before it starts. The schema holds the
// attributes and classes the agent's directory lookups use: sAMAccountName, objectSid (binary), primaryGroupID,
// member, and the classes group and user. Stopped and reaped on destruction.

#include "testing/support/TestSupport.h"

#include <cstdint>
#include <string>

namespace Vexil::test {

class SlapdPeer {
public:
    // suffix: the naming context, e.g. "dc=corp,dc=example"; ldif: entries below (and including) it.
    // anonymousRead false: only the administrator (adminDn) can read entries.
    SlapdPeer(const std::string& suffix, const std::string& ldif, bool anonymousRead = true);
    ~SlapdPeer();
    SlapdPeer(const SlapdPeer&) = delete;
    SlapdPeer& operator=(const SlapdPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    // The administrator's DN and password, for tests of a bind with a password.
    std::string adminDn() const { return "cn=admin," + suffix_; }
    const std::string& adminPassword() const { return password_; }
    std::string diagnostics() const;

    // An objectSid value "S-1-5-21-a-b-c-rid" as LDIF base64 text.
    static std::string sidBase64(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t rid);

private:
    void stop();

    TempDir dir_;
    std::string suffix_;
    std::string password_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

}  // namespace Vexil::test
