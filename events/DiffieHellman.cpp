/*
 * Implements the Diffie-Hellman arithmetic on OpenSSL big numbers. The constructor loads the
 * group's fixed prime, draws a private value and computes the public value; computeSharedSecret
 * then checks the peer's value and raises it to the private value. All numbers live in one Numbers
 * struct, each in a handle that clears it before freeing it. Validity only means that both private
 * and public value were stored, so any failure in the constructor leaves the object invalid, and
 * every later call then returns empty or false.
 */
#include "events/DiffieHellman.h"

#include "common/Logging.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstring>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Lets a Context handle free the scratch context on every return path, including the early error
// returns.
struct ContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Context = std::unique_ptr<BN_CTX, ContextFree>;

// BN_clear_free zeroes the digits before releasing them, so private values and secrets do not stay
// in freed memory.
struct NumberFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Number = std::unique_ptr<BIGNUM, NumberFree>;

// Empty text when OpenSSL cannot produce the string. The OpenSSL copy is wiped before it is freed,
// because it may hold the shared secret.
std::string decimal(const BIGNUM* number)
{
    char* text = BN_bn2dec(number);
    if (text == nullptr) return {};
    std::string result(text);
    OPENSSL_clear_free(text, std::strlen(text));
    return result;
}

}  // namespace

// privateValue and publicValue stay null until the constructor has finished every step, which is
// what isValid tests; sharedSecret is reset at each computeSharedSecret.
struct DiffieHellman::Numbers {
    Number modulus;
    Number generator;
    Number privateValue;
    Number publicValue;
    Number sharedSecret;
};

DiffieHellman::DiffieHellman(DiffieHellmanGroup group) : group_(group), numbers_(std::make_unique<Numbers>())
{
    // The MODP groups of RFC 3526 (safe primes, generator 2): 3072 bits for the primary group, 2048 for the legacy.
    numbers_->modulus.reset(group == DiffieHellmanGroup::primary ? BN_get_rfc3526_prime_3072(nullptr)
                                                                 : BN_get_rfc3526_prime_2048(nullptr));
    numbers_->generator.reset(BN_new());
    // range becomes p-3, the bound for the draw below. Example with p = 23: range 20 gives draws
    // 0..19, and adding 2 gives 2..21, that is [2, p-2].
    Number range(BN_new());
    Number privateValue(BN_secure_new());
    Number publicValue(BN_new());
    Context context(BN_CTX_secure_new());
    // A failed allocation or failed arithmetic returns before the key pair is stored, so isValid
    // reports false.
    if (!numbers_->modulus || !numbers_->generator || !range || !privateValue || !publicValue || !context ||
        BN_set_word(numbers_->generator.get(), 2) != 1 || !BN_copy(range.get(), numbers_->modulus.get()) ||
        BN_sub_word(range.get(), 3) != 1) {
        VLOG(Severity::error, "DiffieHellman") << "DiffieHellman :  Cannot set up the group";
        return;
    }
    // Uniform in [2, p-2].
    if (BN_priv_rand_range(privateValue.get(), range.get()) != 1 || BN_add_word(privateValue.get(), 2) != 1) {
        VLOG(Severity::error, "DiffieHellman") << "DiffieHellman :  The random generator failed to draw a private value";
        return;
    }
    // Marks the exponent so that BN_mod_exp takes its constant-time path for it.
    BN_set_flags(privateValue.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(publicValue.get(), numbers_->generator.get(), privateValue.get(), numbers_->modulus.get(),
                   context.get()) != 1) {
        VLOG(Severity::error, "DiffieHellman") << "DiffieHellman :  Cannot compute the public value";
        return;
    }
    // Stored only here, after every step succeeded, so no partial key pair is ever visible.
    numbers_->privateValue = std::move(privateValue);
    numbers_->publicValue = std::move(publicValue);
}

DiffieHellman::~DiffieHellman() = default;

bool DiffieHellman::isValid() const
{
    return numbers_->privateValue && numbers_->publicValue;
}

std::size_t DiffieHellman::modulusBits() const
{
    // 0 when the prime could not be loaded; 3072 or 2048 otherwise.
    return numbers_->modulus ? static_cast<std::size_t>(BN_num_bits(numbers_->modulus.get())) : 0;
}

std::string DiffieHellman::publicValue() const
{
    return isValid() ? decimal(numbers_->publicValue.get()) : std::string();
}

bool DiffieHellman::computeSharedSecret(const std::string& peerValue)
{
    // Cleared first, so a refused peer value leaves no secret from an earlier call.
    numbers_->sharedSecret.reset();
    // A number below p has fewer decimal digits than p has bits.
    if (!isValid() || peerValue.empty() || peerValue.size() > modulusBits()) return false;
    // Digits only: this refuses signs, spaces and empty text before BN_dec2bn, which would accept
    // a leading '-'.
    for (const char c : peerValue) {
        if (c < '0' || c > '9') return false;
    }
    BIGNUM* parsed = nullptr;
    // BN_dec2bn returns how many characters it consumed, 0 on failure; anything short of the whole
    // text is refused. parsed is freed by hand because it is not yet in a handle.
    if (BN_dec2bn(&parsed, peerValue.c_str()) != static_cast<int>(peerValue.size())) {
        BN_free(parsed);
        return false;
    }
    Number peer(parsed);
    // highest is p-2, so only values from 2 up to p-2 pass. Example: "1" is refused, "2" is
    // accepted.
    Number highest(BN_dup(numbers_->modulus.get()));
    if (!highest || BN_sub_word(highest.get(), 2) != 1) return false;
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), highest.get()) > 0) return false;

    Number shared(BN_secure_new());
    Context context(BN_CTX_secure_new());
    // The secret is peer^private mod p, computed in a secure context.
    if (!shared || !context ||
        BN_mod_exp(shared.get(), peer.get(), numbers_->privateValue.get(), numbers_->modulus.get(), context.get()) != 1) {
        return false;
    }
    numbers_->sharedSecret = std::move(shared);
    return true;
}

std::string DiffieHellman::sharedSecret() const
{
    return numbers_->sharedSecret ? decimal(numbers_->sharedSecret.get()) : std::string();
}

}  // namespace Vexil
