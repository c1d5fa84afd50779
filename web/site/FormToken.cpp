#include "web/site/FormToken.h"

#include "common/CommonFunctions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace Vexil {

FormToken::FormToken()
{
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1)
        throw std::runtime_error("no random key for the forms' nonces could be drawn");
}

std::string FormToken::mac(const std::string& purpose, const std::string& sessionId, const std::string& issued) const
{
    // Each part ends in a byte none of them holds, so that no two triples sign the same text.
    const std::string text = purpose + '\0' + sessionId + '\0' + issued;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length))
        throw std::runtime_error("the nonce of a form could not be signed");
    return bytesToHex(std::vector<unsigned char>(digest, digest + length));
}

// A nonce has the length of the session ids and the other nonces: the time and a random number as 8 hex digits
// each, then the first 20 hex digits (80 bits) of the HMAC over both. A guess costs a request, within the lifetime.
constexpr std::size_t partDigits = 8;
constexpr std::size_t macDigits = 20;

std::string FormToken::issue(const std::string& purpose, const std::string& sessionId, std::int64_t now) const
{
    std::uint32_t salt = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) != 1)
        throw std::runtime_error("no random number for a form's nonce could be drawn");
    char parts[2 * partDigits + 1];
    std::snprintf(parts, sizeof parts, "%08x%08x", static_cast<std::uint32_t>(now), salt);
    return std::string(parts) + mac(purpose, sessionId, parts).substr(0, macDigits);
}

bool FormToken::verify(const std::string& token, const std::string& purpose, const std::string& sessionId,
                       std::int64_t now, std::int64_t lifetime) const
{
    if (sessionId.empty() || token.size() != 2 * partDigits + macDigits) return false;
    std::uint32_t issued = 0;
    const char* end = token.data() + partDigits;
    const auto [at, ec] = std::from_chars(token.data(), end, issued, 16);
    if (ec != std::errc() || at != end || issued > now || now - issued > lifetime) return false;
    const std::string expected = mac(purpose, sessionId, token.substr(0, 2 * partDigits)).substr(0, macDigits);
    return CRYPTO_memcmp(token.data() + 2 * partDigits, expected.data(), macDigits) == 0;
}

bool FormToken::take(const std::string& token, const std::string& purpose, const std::string& sessionId,
                     std::int64_t now, std::int64_t lifetime)
{
    if (!verify(token, purpose, sessionId, now, lifetime)) return false;
    const std::int64_t issued = std::stoul(token.substr(0, partDigits), nullptr, 16);
    std::lock_guard lock(mutex_);
    if (issued <= floor_) return false;
    while (!taken_.empty() && taken_.begin()->first + lifetime < now) taken_.erase(taken_.begin());
    if (!taken_.emplace(issued, token + sessionId).second) return false;
    if (taken_.size() > takenLimit) {
        // Full of nonces that still hold: the oldest second of them is forgotten and refused from now on. A
        // person's fresh form is newer than that.
        floor_ = taken_.begin()->first;
        while (!taken_.empty() && taken_.begin()->first <= floor_) taken_.erase(taken_.begin());
    }
    return true;
}

}  // namespace Vexil
