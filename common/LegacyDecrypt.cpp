#include "common/LegacyDecrypt.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

constexpr std::size_t tripleDesKeyBytes = 24;
constexpr std::size_t md5Bytes = 16;
constexpr std::size_t deriveBufferBytes = 64;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool md5(const unsigned char* data, std::size_t length, unsigned char* digest)
{
    unsigned int size = 0;
    return EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) == 1 && size == md5Bytes;
}

// Triple-DES CBC with a zero IV and PKCS#5 padding. False on a length that is no whole number of blocks, a wrong
// key or damaged data (the padding does not check).
bool tripleDesDecrypt(const std::vector<unsigned char>& key, const std::string& cipher,
                      std::vector<unsigned char>& plain)
{
    if (cipher.empty() || cipher.size() % 8 != 0) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return false;
    const unsigned char iv[8] = {};
    if (EVP_DecryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv) != 1) return false;
    plain.assign(cipher.size() + 8, 0);
    int written = 0;
    int final = 0;
    if (EVP_DecryptUpdate(context.get(), plain.data(), &written, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1)
        return false;
    if (EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final) != 1) return false;
    plain.resize(static_cast<std::size_t>(written + final));
    return true;
}

}  // namespace

std::vector<unsigned char> deriveLegacyKey(const unsigned char* keyMaterial, std::size_t keyLength)
{
    unsigned char hash[md5Bytes];
    if (!md5(keyMaterial, keyLength, hash)) return {};
    unsigned char inner[deriveBufferBytes];
    unsigned char outer[deriveBufferBytes];
    std::fill(std::begin(inner), std::end(inner), 0x36);
    std::fill(std::begin(outer), std::end(outer), 0x5C);
    for (std::size_t i = 0; i < md5Bytes; ++i) {
        inner[i] ^= hash[i];
        outer[i] ^= hash[i];
    }
    unsigned char expanded[2 * md5Bytes];
    if (!md5(inner, sizeof(inner), expanded) || !md5(outer, sizeof(outer), expanded + md5Bytes)) return {};
    return std::vector<unsigned char>(expanded, expanded + tripleDesKeyBytes);
}

bool legacyDecrypt(const unsigned char* keyMaterial, std::size_t keyLength, const std::string& base64Text,
                   std::vector<unsigned char>& out)
{
    std::vector<unsigned char> key = deriveLegacyKey(keyMaterial, keyLength);
    if (key.empty()) {
        VLOG(Severity::debug, "---") << "Error during CryptDeriveKey! " << ERR_get_error();
        return false;
    }

    std::string cipher;
    try {
        cipher = base64Decode(base64Text);
    } catch (const std::exception& e) {
        VLOG(Severity::error, "---") << "Decode fail: " << e.what();
    }

    // The caller's buffer is the bound of what may be written: a value longer than it is refused, not cut.
    std::vector<unsigned char> plain;
    if (cipher.size() > out.size() || !tripleDesDecrypt(key, cipher, plain)) {
        ERR_clear_error();
        VLOG(Severity::debug, "---") << "Error during CryptDecrypt! 0x" << std::hex << NTE_BAD_DATA;
        return false;
    }

    // The decrypted padding is not left behind after the text: a caller reading up to the first zero byte gets
    // exactly the plaintext.
    std::copy(plain.begin(), plain.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(plain.size()),
              out.begin() + static_cast<std::ptrdiff_t>(cipher.size()), 0);
    return true;
}

}  // namespace Vexil
