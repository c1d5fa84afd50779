/*
 * Checks signed INI texts. splitSignedText separates the body above the code line and reads the
 * Base64 code. verifyCode then decodes the code, recovers the signed bytes with the RSA key and
 * compares them with verificationDigest of the constant and the body. Either step reports failure
 * by throwing std::runtime_error.
 */
#include "common/SignedText.h"

#include "common/CommonFunctions.h"
#include "common/RsaPublicKey.h"

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>

namespace Vexil {

const std::string VerificationCodeKey = "Verification-Code";
const std::string VerificationConstant = "36166118730102480502217956397";

namespace {

bool isBlank(char c)
{
    // Carriage returns are removed before this test is used, so they need no case here.
    return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

std::vector<std::uint8_t> verificationDigest(const std::string& text, const std::string& constant)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) <= 0 ||
        EVP_DigestUpdate(ctx.get(), constant.data(), constant.size()) <= 0 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) <= 0 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) <= 0) {
        throw std::runtime_error("SHA-1 digest failed");
    }
    digest.resize(length);
    return digest;
}

void verifyCode(const std::string& body, const std::string& code, const RsaPublicKey& key,
                const std::string& constant)
{
    std::string decoded;
    try {
        decoded = base64Decode(code);
    } catch (const Base64DecodeError& e) {
        // Decoding errors become std::runtime_error, so callers catch one exception type for every
        // failure.
        throw std::runtime_error(e.what());
    }
    std::vector<std::uint8_t> signature(decoded.begin(), decoded.end());
    std::vector<std::uint8_t> recovered = key.recover(signature);
    // 20 bytes is the SHA-1 length, so any other recovered length cannot match.
    if (recovered.size() != 20) throw std::runtime_error("Invalid Verfication-Code - Incorrect Size:" + code);
    std::vector<std::uint8_t> expected = verificationDigest(body, constant);
    if (expected.size() != recovered.size() || CRYPTO_memcmp(expected.data(), recovered.data(), 20) != 0) {
        throw std::runtime_error("Verification Code does not match - Corrupt or invalid file");
    }
}

void splitSignedText(const std::string& signedText, std::string& body, std::string& code,
                     const boost::property_tree::ptree* tree, const std::string& codeKey)
{
    std::string copy = signedText;
    copy.erase(std::remove(copy.begin(), copy.end(), '\r'), copy.end());
    std::size_t at = copy.find(codeKey);
    // With no code key, substr(0, npos) keeps the whole text as the body, and the later tree
    // lookup then throws.
    body = copy.substr(0, at);
    if (at != std::string::npos) {
        // Keys are read from the parsed tree of the whole text: only the code line may lie outside the body.
        if (at != 0 && copy[at - 1] != '\n') {
            throw std::runtime_error("Invalid signed text - " + codeKey + " does not start a line");
        }
        std::size_t lineEnd = copy.find('\n', at);
        // Blank lines after the code line are allowed. A final code line with no line break passes
        // because lineEnd is npos.
        if (lineEnd != std::string::npos && !std::all_of(copy.begin() + lineEnd, copy.end(), isBlank)) {
            throw std::runtime_error("Invalid signed text - text after the " + codeKey + " line is refused");
        }
    }
    if (tree) {
        // The '.' separator keeps the dashed key as one path segment.
        code = tree->get<std::string>(boost::property_tree::ptree::path_type(codeKey, '.'));
        return;
    }
    boost::property_tree::ptree parsed;
    std::istringstream stream(signedText);
    // This parses the text as given. Only the body has its carriage returns removed.
    boost::property_tree::read_ini(stream, parsed);
    code = parsed.get<std::string>(boost::property_tree::ptree::path_type(codeKey, '.'));
}

}  // namespace Vexil
