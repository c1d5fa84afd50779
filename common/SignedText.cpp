#include "common/SignedText.h"

#include "common/RsaPublicKey.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>

namespace Vexil {

const std::string VerificationCodeKey = "Verification-Code";
const std::string VerificationConstant = "36166118730102480502217956397";

namespace {

// Strict standard Base64 with '=' padding; line breaks are tolerated.
std::vector<std::uint8_t> decodeBase64(const std::string& text)
{
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), &EVP_ENCODE_CTX_free);
    if (!ctx || text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("Invalid Base64 text");
    }
    EVP_DecodeInit(ctx.get());
    int length = 0;
    int tail = 0;
    if (EVP_DecodeUpdate(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), out.data() + length, &tail) < 0) {
        throw std::runtime_error("Invalid Base64 text");
    }
    out.resize(static_cast<std::size_t>(length + tail));
    return out;
}

bool isBlank(char c)
{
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
    std::vector<std::uint8_t> signature = decodeBase64(code);
    std::vector<std::uint8_t> recovered = key.recover(signature);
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
    body = copy.substr(0, at);
    if (at != std::string::npos) {
        // Keys are read from the parsed tree of the whole text: only the code line may lie outside the body.
        if (at != 0 && copy[at - 1] != '\n') {
            throw std::runtime_error("Invalid signed text - " + codeKey + " does not start a line");
        }
        std::size_t lineEnd = copy.find('\n', at);
        if (lineEnd != std::string::npos && !std::all_of(copy.begin() + lineEnd, copy.end(), isBlank)) {
            throw std::runtime_error("Invalid signed text - text after the " + codeKey + " line is refused");
        }
    }
    if (tree) {
        code = tree->get<std::string>(boost::property_tree::ptree::path_type(codeKey, '.'));
        return;
    }
    boost::property_tree::ptree parsed;
    std::istringstream stream(signedText);
    boost::property_tree::read_ini(stream, parsed);
    code = parsed.get<std::string>(boost::property_tree::ptree::path_type(codeKey, '.'));
}

}  // namespace Vexil
