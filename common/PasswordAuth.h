#pragma once
// Salted PBKDF2 hash of the console password, kept in one serialised text:
//   algorithm index (1 hex digit) | salt (2*S hex digits) | hash (2*S hex digits) | iterations (1..8 hex digits)
// where S is the algorithm's salt length. The salt's hex text itself, not the bytes it denotes, salts the hash.

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace Vexil {

class PasswordAuth {
public:
    struct HashAlgorithm {
        int index;
        const char* name;
        std::size_t saltLength;    // bytes; the hash has the same length
        const EVP_MD* (*digest)();
    };
    // Looked up by position.
    static const std::vector<HashAlgorithm>& algorithms();

    static constexpr int defaultAlgorithm = 0;
    static constexpr int defaultIterations = 100500;

    // An empty, unset object.
    PasswordAuth();
    // A new hash of the password with the default algorithm and a fresh salt. Stays unset (logged) when no salt can
    // be made.
    explicit PasswordAuth(const std::string& password);
    ~PasswordAuth();
    PasswordAuth(const PasswordAuth&) = default;
    PasswordAuth& operator=(const PasswordAuth&) = default;

    // The serialised text; empty when nothing is set.
    std::string toString() const;
    // Reads a serialised text. A text that is not valid leaves the object unset and is logged; never throws.
    void SetFromString(const std::string& text);
    static bool isValidSerializedString(const std::string& text);

    // True when a hash is set and the password's hash equals it (compared in constant time).
    bool verify(const std::string& password) const;
    bool isSet() const { return set; }
    int getAlgorithm() const { return algorithm; }

private:
    void reset();

    std::string hash;
    std::string salt;
    int algorithm = 0;
    int iterations = 0;
    bool set = false;
};

}  // namespace Vexil
