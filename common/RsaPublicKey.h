#pragma once
// An RSA public key loaded from a PEM public-key block, used to check the codes of signed texts.

#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Vexil {

// The release-signing public key built into the program (2048-bit RSA, SubjectPublicKeyInfo PEM).
extern const char BuiltInReleaseKey[460];

class RsaPublicKey {
public:
    // Loads the built-in release key.
    RsaPublicKey();
    // Loads the key from a PEM text (text after a NUL byte is ignored, as in the zero-padded built-in block).
    explicit RsaPublicKey(const std::string& pem);
    ~RsaPublicKey();
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;

    // Parses the kept PEM text. Raises std::runtime_error "Failed to cast input size.", "Failed to read key" or
    // "Failed to load public key".
    void load();
    // RSA public-key decryption with PKCS #1 v1.5 type-1 padding: the data that the private key signed.
    // Raises std::runtime_error "Failed to verify input:" followed by OpenSSL's error text.
    std::vector<std::uint8_t> recover(const std::vector<std::uint8_t>& signature) const;

    const std::string& pem() const { return pem_; }

private:
    std::string pem_;
    EVP_PKEY* key_ = nullptr;
};

}  // namespace Vexil
