/*
 * Makes, stores and checks salted PBKDF2 password hashes. The constructor or SetFromString fills
 * the salt, hash, algorithm index and iteration count. toString writes them as one hex text, which
 * isValidSerializedString and SetFromString read back. verify recomputes the hash through
 * computeHash and compares it in constant time. The set flag marks a usable object: each failing
 * path leaves it false, and reset, also run by the destructor, wipes the hash and clears the
 * fields.
 */
#include "common/PasswordAuth.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

constexpr std::size_t maxIterationDigits = 8;  // 7fffffff
constexpr char hexDigits[] = "0123456789abcdefABCDEF";

// Digits already checked to be hex; -1 outside 1..2147483647 (no hash can be computed with 0 iterations).
long long readIterations(const std::string& digits)
{
    long long value = 0;
    for (char c : digits) {
        // Overflow is caught digit by digit: "18894" reads as 100500, while "80000000" returns -1.
        value = value * 16 + hexDigitValue(c);
        if (value > 0x7fffffffLL) return -1;
    }
    return value < 1 ? -1 : value;
}

// The stored text holds the hash: only its length is logged.
std::string describe(const std::string& text) { return "(" + std::to_string(text.size()) + " characters)"; }

bool refuse(const char* message, const std::string& text)
{
    VLOG(Severity::debug, "---") << message << describe(text);
    // Returns false so that each check can end with return refuse(...).
    return false;
}

// Upper-case hex of PBKDF2-HMAC over the algorithm's digest; empty when it cannot be computed.
std::string computeHash(const PasswordAuth::HashAlgorithm& entry, int iterations, const std::string& salt,
                        const std::string& password)
{
    // The derived key is saltLength bytes, so the hex result has 2*saltLength digits, the same
    // length as the salt text (128 for the first algorithm).
    std::vector<unsigned char> key(entry.saltLength);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, entry.digest(), static_cast<int>(key.size()), key.data()) != 1) {
        return std::string();
    }
    std::string hex = bytesToUpperHex(key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    return hex;
}

}  // namespace

const std::vector<PasswordAuth::HashAlgorithm>& PasswordAuth::algorithms()
{
    // Each entry's index equals its position, which is what the first digit of a serialised text
    // selects.
    static const std::vector<HashAlgorithm> table = {{0, "PBKDF2_SHA3_512", 64, &EVP_sha3_512},
                                                     {1, "PBKDF2_SHA3_256", 32, &EVP_sha3_256}};
    return table;
}

PasswordAuth::PasswordAuth() = default;

PasswordAuth::PasswordAuth(const std::string& password)
{
    const HashAlgorithm& entry = algorithms()[defaultAlgorithm];
    std::string newSalt = genRandHexString(entry.saltLength);
    // An empty salt would make a weak hash that looks valid: no hash at all is the safe answer.
    if (newSalt.size() != 2 * entry.saltLength) {
        VLOG(Severity::error, "---") << "PasswordAuth: Cannot make a salt, no password hash made";
        return;
    }
    std::string newHash = computeHash(entry, defaultIterations, newSalt, password);
    if (newHash.empty()) {
        VLOG(Severity::error, "---") << "PasswordAuth: Cannot compute the password hash";
        return;
    }
    // Fields are assigned only after both the salt and the hash succeed, so a failure leaves the
    // object in its default unset state.
    algorithm = defaultAlgorithm;
    iterations = defaultIterations;
    salt = std::move(newSalt);
    hash = std::move(newHash);
    set = true;
}

PasswordAuth::~PasswordAuth() { reset(); }

void PasswordAuth::reset()
{
    OPENSSL_cleanse(hash.data(), hash.size());
    hash.clear();
    salt.clear();
    algorithm = 0;
    iterations = 0;
    set = false;
}

std::string PasswordAuth::toString() const
{
    if (!set) return std::string();
    char count[16];
    std::snprintf(count, sizeof count, "%X", static_cast<unsigned>(iterations));
    // For example, algorithm 0 with 128 salt digits, 128 hash digits and 100500 iterations gives
    // "0" + 256 digits + "18894", 262 characters. The count has no leading zeros.
    return std::string(1, "0123456789ABCDEF"[algorithm]) + salt + hash + count;
}

bool PasswordAuth::isValidSerializedString(const std::string& text)
{
    if (text.empty() || text.find_first_not_of(hexDigits) != std::string::npos) {
        return refuse("PasswordAuth::isValidSerializedString: Empty or invalid string", text);
    }
    int index = hexDigitValue(text[0]);
    if (index >= static_cast<int>(algorithms().size())) {
        return refuse("PasswordAuth::isValidSerializedString: Invalid type", text);
    }
    // Digits before the count: 1 for the index, 2*S for the salt and 2*S for the hash. For S = 64
    // that is 257, so a valid length is 258 to 265.
    std::size_t fields = 4 * algorithms()[static_cast<std::size_t>(index)].saltLength + 1;
    if (text.size() < fields + 1 || text.size() > fields + maxIterationDigits) {
        return refuse("PasswordAuth::isValidSerializedString: Invalid length", text);
    }
    // A count beyond a signed 32-bit number (or zero) cannot be used: an invalid text, not an exception at load.
    if (readIterations(text.substr(fields)) < 0) {
        return refuse("PasswordAuth::isValidSerializedString: Invalid iterations", text);
    }
    return true;
}

void PasswordAuth::SetFromString(const std::string& text)
{
    // Reset comes first, so a refused text leaves nothing of an earlier value.
    reset();
    if (!isValidSerializedString(text)) {
        VLOG(Severity::error, "---") << "PasswordAuth::SetFromString: Serialized string not valid";
        return;
    }
    algorithm = hexDigitValue(text[0]);
    std::size_t digits = 2 * algorithms()[static_cast<std::size_t>(algorithm)].saltLength;
    salt = text.substr(1, digits);
    hash = text.substr(1 + digits, digits);
    iterations = static_cast<int>(readIterations(text.substr(1 + 2 * digits)));
    set = true;
}

bool PasswordAuth::verify(const std::string& password) const
{
    if (!set) return false;
    std::string computed =
        computeHash(algorithms()[static_cast<std::size_t>(algorithm)], iterations, salt, password);
    // The length check comes first because CRYPTO_memcmp reads hash.size() bytes from both
    // strings. An empty result means PBKDF2 failed and never matches.
    bool same = !computed.empty() && computed.size() == hash.size() &&
                CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(computed.data(), computed.size());
    return same;
}

}  // namespace Vexil
