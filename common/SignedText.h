#pragma once
// Signed texts: INI lines (KEY=VALUE) whose last line "Verification-Code=<Base64>" carries an RSA code over the
// SHA-1 of the verification constant followed by every byte above that line (carriage returns left out).
//
//   boost::property_tree::ptree tree;  read_ini(stream, tree);
//   std::string body, code;
//   Vexil::splitSignedText(text, body, code, &tree);
//   Vexil::verifyCode(body, code, Vexil::RsaPublicKey());   // throws std::runtime_error when not valid
//   ... then read the other keys from the same tree: the split refuses any text after the code line.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace Vexil {

class RsaPublicKey;

// The INI key that carries the code.
extern const std::string VerificationCodeKey;
// Put in front of the signed body before hashing; part of the signature format.
extern const std::string VerificationConstant;

// The 20 raw bytes of SHA-1 over the constant followed by the text.
std::vector<std::uint8_t> verificationDigest(const std::string& text, const std::string& constant);

// Returns when the Base64 code is the key's signature of the body; throws std::runtime_error otherwise.
void verifyCode(const std::string& body, const std::string& code, const RsaPublicKey& key,
                const std::string& constant = VerificationConstant);

// Splits a signed text into its body (everything above the code line, carriage returns removed) and its code,
// read from the tree parsed from the same text (the text itself is parsed when no tree is given). Throws
// std::runtime_error when the code key does not start a line or anything but blank lines follows the code line,
// so that every other key of the text lies in the signed body; a missing code key throws the property tree's
// path error.
void splitSignedText(const std::string& signedText, std::string& body, std::string& code,
                     const boost::property_tree::ptree* tree = nullptr,
                     const std::string& codeKey = VerificationCodeKey);

}  // namespace Vexil
