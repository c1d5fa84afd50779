/*
 * Builds and reads the encrypted messages of the exchange. To send, the constructor stores the
 * value and build draws a uuid, hashes value and uuid, encrypts the three fields joined by line
 * feeds and appends a line end to the token. To receive, read decrypts the first line, splits the
 * plaintext at line feeds, and accepts it only when exactly three non-empty fields remain and the
 * hash matches. valid is set only at the end of either path; every failure is logged and leaves it
 * false.
 */
#include "events/DiffieHellmanMessage.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"

#include <stdexcept>
#include <vector>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Separates the fields inside the plaintext and also ends the sent line.
constexpr char separator = '\n';

// What the collector sent, as a log record may show it: one line of printable characters, bounded.
std::string shown(const std::string& text)
{
    // Received text is capped at 512 characters, and control and non-ASCII bytes become '?', so a
    // log record stays on one line. Example: "ab\ncd" is shown as "ab?cd".
    constexpr std::size_t limit = 512;
    std::string result;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        result += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (text.size() > limit) result += "...";
    return result;
}

}  // namespace

DiffieHellmanMessage::DiffieHellmanMessage(const std::string& text, const std::string& key, bool create)
{
    if (create) {
        value = text;
        build(key);
    } else {
        read(text, key);
    }
}

void DiffieHellmanMessage::build(const std::string& key)
{
    try {
        // generateGuid may throw; the message then has no token and stays invalid.
        uuid = generateGuid();
    } catch (const std::exception& e) {
        VLOG(Severity::error, "DiffieHellman") << "Cannot create a random uuid : " << e.what();
        return;
    }
    // The hash covers value and uuid joined without a separator; read recomputes it the same way.
    messageHash = sha256Hex(value + uuid);
    token = aes256Encrypt(value + separator + uuid + separator + messageHash, key, "");
    if (token.empty()) {
        // Neither the value (the last message carries a digest of the shared secret) nor the key is shown.
        VLOG(Severity::debug, "DiffieHellman") << "Cannot encrypt provided token";
        return;
    }
    // The line end is added only after a successful encryption; read cuts the received text there.
    token += separator;
    valid = true;
}

void DiffieHellmanMessage::read(const std::string& text, const std::string& key)
{
    // With no line feed, find returns npos and the whole text is decrypted.
    const std::string cipher = text.substr(0, text.find(separator));
    std::vector<unsigned char> plain;
    if (!aes256Decrypt(cipher, key, "", plain)) {
        VLOG(Severity::debug, "DiffieHellman") << "Cannot decrypt token : " << shown(text);
        return;
    }
    token.assign(plain.begin(), plain.end());
    // The encryption pads with zero bytes, so the plaintext ends at the first NUL.
    token = token.substr(0, token.find('\0'));

    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The loop runs up to start == size so that a last field without a trailing separator is
    // taken. Empty segments are skipped, so "v\n\nu\nh" still gives v, u and h.
    while (start <= token.size()) {
        const std::size_t end = std::min(token.find(separator, start), token.size());
        if (end > start) pieces.push_back(token.substr(start, end - start));
        start = end + 1;
    }
    // A fourth field makes the message invalid; only that field is logged.
    if (pieces.size() > 3) {
        VLOG(Severity::debug, "DiffieHellman") << "Invalid DiffieHellmanMessage : " << shown(pieces[3]);
        return;
    }
    // Missing fields become empty strings, so the check below rejects a short message.
    pieces.resize(3);
    value = pieces[0];
    uuid = pieces[1];
    messageHash = pieces[2];
    if (value.empty() || uuid.empty() || messageHash.empty()) {
        VLOG(Severity::debug, "DiffieHellman") << "One of the required information missing from DiffieHellmanMessage token => "
                                               << shown(value) << " : uuid => " << shown(uuid)
                                               << " : message hash => " << shown(messageHash);
        return;
    }
    const std::string computed = sha256Hex(value + uuid);
    // A hash that differs means the fields do not belong together; the message is refused.
    if (messageHash != computed) {
        VLOG(Severity::debug, "DiffieHellman") << "DiffieHellmanMessage message hash does not match "
                                               << shown(messageHash) << " , " << computed;
        return;
    }
    valid = true;
}

}  // namespace Vexil
