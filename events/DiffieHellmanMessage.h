#pragma once
// One message of the TLS_AUTH exchange: a value, a random uuid and the SHA-256 of both, encrypted as one line.
//
// Plaintext: value "\n" uuid "\n" hash, zero-padded by the encryption; on the wire the upper-case hex of cipher text
// and tag, then "\n". The collector reads and writes exactly this, so none of it may change.

#include <string>

namespace Vexil {

class DiffieHellmanMessage {
public:
    // create true: a new message carrying text, encrypted under key (64 hex digits); token is the line to send.
    // create false: text is a received line (anything after its first line feed is ignored), read under key; token is
    // the decrypted plaintext. Either way valid tells whether it worked.
    DiffieHellmanMessage(const std::string& text, const std::string& key, bool create);

    bool valid = false;
    std::string value;
    std::string uuid;
    std::string messageHash;
    std::string token;

private:
    void build(const std::string& key);
    void read(const std::string& text, const std::string& key);
};

}  // namespace Vexil
