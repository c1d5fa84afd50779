/*
 * Holds one RSA public key parsed from PEM text and uses it to recover signed data. Both
 * constructors keep the PEM text and call load, which throws on any failure, so a constructed
 * object always holds a key. recover then runs the public-key operation with that key.
 */
#include "common/RsaPublicKey.h"

#include <climits>
#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdexcept>

namespace Vexil {

// Placeholder release key: the release owner replaces it with the public half of the key that signs release texts.
const char BuiltInReleaseKey[460] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAvrKxB4wH399p88sXxzmD\n"
    "d9fDexxcDBbZof+M92F1jbhT+rkFBSR3bDAda6pSAO2yX6NlXCGGvuhuyz2YTu4P\n"
    "EZD2C8nWah5XVxWIEipXyGFeBRsh57BRA35oIZmTMB/nhcoFknFDJolzM11VG9pb\n"
    "sbz7LeFYWXLuESLz8e/1+OYWTrQuNKvpw47bPcgFWm49WlcUq+Tw/AfUqAcHEJc1\n"
    "LUVI7+kddytMdJvbDi6CNUiWIzbL8C41YvB5cVhz0Q41//W/xf1Ux608hBDTpQFO\n"
    "BZTl4mPtEMGA+y+MIMgwLe21q3EmJUEWagBqnVzyAfN/uKIhWbBSa2/nXHlpJ/RS\n"
    "yQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

namespace {

std::string firstOpenSslError()
{
    // Takes the earliest queued error, then empties the queue so that later calls start clean.
    unsigned long code = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

// strnlen bounds the read to the array and stops at the first NUL of the zero-padded block.
RsaPublicKey::RsaPublicKey() : pem_(BuiltInReleaseKey, ::strnlen(BuiltInReleaseKey, sizeof BuiltInReleaseKey))
{
    load();
}

RsaPublicKey::RsaPublicKey(const std::string& pem) : pem_(pem.substr(0, pem.find('\0')))
{
    load();
}

RsaPublicKey::~RsaPublicKey()
{
    EVP_PKEY_free(key_);
}

void RsaPublicKey::load()
{
    // BIO_new_mem_buf takes an int length, hence the bound.
    if (pem_.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("Failed to cast input size.");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size())),
                                                   &BIO_free);
    if (!bio) throw std::runtime_error("Failed to read key");
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    // A PEM key of another type is parsed but refused. The error queue is cleared because the
    // exception reports the failure instead.
    if (!key || !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        throw std::runtime_error("Failed to load public key");
    }
    // The old key is freed only after the new one is accepted, so a failed reload keeps the key
    // already loaded.
    EVP_PKEY_free(key_);
    key_ = key;
}

std::vector<std::uint8_t> RsaPublicKey::recover(const std::vector<std::uint8_t>& signature) const
{
    // Clearing first makes firstOpenSslError report this call's failure rather than an older one.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    // No digest is set, so the recovered data are the signed bytes themselves, without a digest identifier.
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, signature.data(), signature.size()) <= 0) {
        throw std::runtime_error("Failed to verify input:" + firstOpenSslError());
    }
    // The first call gave the largest possible length. The second call writes the data and sets
    // the real length, which the resize keeps.
    std::vector<std::uint8_t> out(length);
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(), signature.size()) <= 0) {
        throw std::runtime_error("Failed to verify input:" + firstOpenSslError());
    }
    out.resize(length);
    return out;
}

}  // namespace Vexil
