#pragma once
// A secret kept in the settings: its clear value and its encryption under a key with a random IV, serialised as the
// IV (32 hex digits) followed by the encrypted value text. Never throws; check isValid before using the value.

#include <string>

namespace Vexil {

class AES256CipherAuth {
public:
    // An invalid, empty record.
    AES256CipherAuth() = default;
    // serialised false: encrypts text (a clear value) under key with a fresh random IV.
    // serialised true: reads text as a serialised record and decrypts it with key.
    AES256CipherAuth(const std::string& text, const std::string& key, bool serialised);

    bool isValid() const { return valid; }
    std::string getValue() const { return value; }
    std::string serialize() const { return iv + cipher; }

    // At least 128 hex digits of either case.
    static bool isValidSerializedString(const std::string& text);

private:
    void clear();

    std::string iv;
    std::string value;
    std::string cipher;
    std::string key;
    bool valid = false;
};

}  // namespace Vexil
