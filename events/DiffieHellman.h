#pragma once
// The Diffie-Hellman arithmetic of the TLS_AUTH exchange: our private and public value in one of two fixed groups,
// and the shared secret from the collector's public value.
//
// The private value comes from OpenSSL's random generator; a peer value outside [2, p-2] is refused, so that the
// collector cannot force a shared secret of 0, 1 or p-1.

#include <cstddef>
#include <memory>
#include <string>

namespace Vexil {

// The primary group is offered first; the legacy group on every other retry after an unanswered offer. The collector
// tells them apart by the size of our public value.
enum class DiffieHellmanGroup { primary, legacy };

class DiffieHellman {
public:
    // Draws the private value and computes the public one; isValid tells whether that worked.
    explicit DiffieHellman(DiffieHellmanGroup group);
    ~DiffieHellman();
    DiffieHellman(const DiffieHellman&) = delete;
    DiffieHellman& operator=(const DiffieHellman&) = delete;

    bool isValid() const;
    DiffieHellmanGroup group() const { return group_; }
    std::size_t modulusBits() const;

    // Decimal text of our public value; empty when not valid.
    std::string publicValue() const;
    // The peer's public value as decimal digits only. False, with no secret kept, for any other text or a value
    // outside [2, p-2].
    bool computeSharedSecret(const std::string& peerValue);
    // Decimal text of the shared secret; empty before it was computed.
    std::string sharedSecret() const;

private:
    struct Numbers;
    DiffieHellmanGroup group_;
    std::unique_ptr<Numbers> numbers_;
};

}  // namespace Vexil
