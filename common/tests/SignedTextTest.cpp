/*
 * Tests how signed INI-style text is split into a body and its Verification-Code, and how that
 * code is checked against an RSA public key. SetUpTestSuite makes a single RSA key with the
 * openssl program and keeps it, its public PEM and the temporary folder in static members for the
 * whole suite; TearDownTestSuite frees them. code() signs a body as the class comment describes.
 * check() and verifyError() turn any thrown error into its message, so an empty string means the
 * text was accepted.
 */
#include "common/RsaPublicKey.h"
#include "common/SignedText.h"
#include "testing/support/TestSupport.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>

using Vexil::RsaPublicKey;
using Vexil::test::ProcessResult;
using Vexil::test::runProcess;

namespace {

// Records a test failure on a non-zero exit but still returns the result, so the caller carries on
// with whatever output there was.
ProcessResult openssl(const std::vector<std::string>& args, const std::string& input = "")
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv, input, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << "openssl " << args.front() << ": " << r.err;
    return r;
}

// A signer made at test time with the openssl command: a 2048-bit RSA key, and codes made the way the release
// signer makes them (digest of constant + body, PKCS #1 v1.5 type-1 signature of the bare digest, Base64).
class SignedTextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new Vexil::test::TempDir();
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir_->file("key.pem")});
        publicPem_ = openssl({"pkey", "-in", dir_->file("key.pem"), "-pubout"}).out;
        // Built from the public half only, as a release check would hold it.
        key_ = std::make_unique<RsaPublicKey>(publicPem_);
    }
    static void TearDownTestSuite()
    {
        key_.reset();
        delete dir_;
        dir_ = nullptr;
    }

    // Hashes VerificationConstant followed by the body, writes the raw digest to a file and signs
    // it with pkeyutl. That signs the bytes as given, with no DigestInfo around them. The
    // signature is then Base64-encoded on one line (-A); digest lets a test sign a SHA-256 hash
    // instead.
    static std::string code(const std::string& body, const std::string& digest = "sha1")
    {
        std::string hash = openssl({"dgst", "-" + digest, "-binary"}, Vexil::VerificationConstant + body).out;
        Vexil::test::writeFile(dir_->file("digest.bin"), hash);
        std::string signature = openssl({"pkeyutl", "-sign", "-inkey", dir_->file("key.pem"), "-in",
                                         dir_->file("digest.bin"), "-pkeyopt", "rsa_padding_mode:pkcs1"})
                                    .out;
        return base64(signature);
    }
    static std::string base64(const std::string& bytes) { return openssl({"base64", "-A"}, bytes).out; }

    // Splits (from the parsed tree, as the release check does) and verifies; the error text, empty when valid.
    std::string check(const std::string& text)
    {
        try {
            boost::property_tree::ptree tree;
            std::istringstream in(text);
            boost::property_tree::read_ini(in, tree);
            std::string body, code;
            // Passing the tree lets the split use the keys already parsed instead of parsing the
            // text again.
            Vexil::splitSignedText(text, body, code, &tree);
            Vexil::verifyCode(body, code, key());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    static std::string verifyError(const std::string& body, const std::string& code)
    {
        try {
            Vexil::verifyCode(body, code, key());
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }
    static const RsaPublicKey& key() { return *key_; }

    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so the generated key file
    // lives for the whole suite.
    static inline Vexil::test::TempDir* dir_ = nullptr;
    static inline std::string publicPem_;
    static inline std::unique_ptr<RsaPublicKey> key_;
    const std::string body_ = "Version=5.8.2\nURL=https://updates.example/agent-5.8.2.msi\nSHA256=00ff\n";
    const std::string mismatch_ = "Verification Code does not match - Corrupt or invalid file";
};

}  // namespace

// CRLF line ends and a single stray carriage return must both verify, so carriage returns are
// removed from the body before the digest is taken.
TEST_F(SignedTextTest, OpensslSignedTextVerifiesWithOrWithoutCarriageReturns)
{
    std::string text = body_ + "Verification-Code=" + code(body_) + "\n";
    EXPECT_EQ(check(text), "");
    EXPECT_EQ(check(text + "\n\n"), "") << "trailing blank lines carry no keys";

    std::string crlf = boost::replace_all_copy(text, "\n", "\r\n");
    EXPECT_EQ(check(crlf), "");
    std::string strayCr = text;
    // Puts a CR inside "Version"; the body that comes back equals body_, so the split has dropped
    // the CR.
    strayCr.insert(3, "\r");
    std::string body, code;
    Vexil::splitSignedText(strayCr, body, code);  // parses the text itself when no tree is given
    EXPECT_EQ(body, body_);
    EXPECT_NO_THROW(Vexil::verifyCode(body, code, key()));
}

// Flipping the low bit of any single byte, adding a line or dropping the first byte all give the
// mismatch message.
TEST_F(SignedTextTest, EveryChangedByteOfTheBodyFails)
{
    std::string good = code(body_);
    ASSERT_EQ(verifyError(body_, good), "");
    for (std::size_t i = 0; i < body_.size(); ++i) {
        std::string changed = body_;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_EQ(verifyError(changed, good), mismatch_) << "byte " << i;
    }
    EXPECT_EQ(verifyError(body_ + "X=1\n", good), mismatch_);
    EXPECT_EQ(verifyError(body_.substr(1), good), mismatch_);
    // A valid signature over a different body; only the failure is checked, not its message.
    EXPECT_NE(verifyError(body_, code(body_ + " ")), "");

    // A code made with another constant does not verify here.
    EXPECT_THROW(Vexil::verifyCode(body_, good, key(), "1" + Vexil::VerificationConstant), std::runtime_error);
}

// Nothing may follow the code line, whether a key, a comment or a section, and "Verification-Code"
// inside an earlier value is not taken as the split point; every refusal names Verification-Code.
TEST_F(SignedTextTest, OnlyTheSignedPartMayCarryKeys)
{
    std::string signedText = body_ + "Verification-Code=" + code(body_) + "\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"key line after the code", signedText + "URL=https://elsewhere.example/evil.msi\n"},
        {"key after the code without line break", signedText + "Extra=1"},
        {"comment after the code", signedText + "; note\n"},
        {"section after the code", signedText + "[More]\nURL=x\n"},
        {"code key inside an earlier value", "Note=see Verification-Code\n" + signedText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body, code;
        try {
            Vexil::splitSignedText(c.text, body, code);
            ADD_FAILURE() << "accepted, body: " << body;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Verification-Code"), std::string::npos) << e.what();
        }
    }
}

// Although it throws ptree_bad_path, the split has already set body to the whole text with its CRs
// removed.
TEST_F(SignedTextTest, MissingCodeKeyLeavesTheWholeTextAsBody)
{
    std::string body, code;
    EXPECT_THROW(Vexil::splitSignedText("A=1\r\nB=2\r\n", body, code), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(body, "A=1\nB=2\n");
}

TEST_F(SignedTextTest, CodesOfTheWrongShape)
{
    // Not the size of the modulus: the RSA operation itself fails.
    std::string shortCode = base64(std::string(100, 'x'));
    std::string error = verifyError(body_, shortCode);
    // rfind with start position 0 tests for a prefix.
    EXPECT_EQ(error.rfind("Failed to verify input:", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Failed to verify input:").size()) << "carries OpenSSL's text";

    // Signed over a SHA-256 digest: 32 bytes come back.
    std::string longDigest = code(body_, "sha256");
    // The RSA operation succeeds but gives back a 32-byte digest, which is refused by size; the
    // message quotes the code.
    EXPECT_EQ(verifyError(body_, longDigest), "Invalid Verfication-Code - Incorrect Size:" + longDigest);

    EXPECT_NE(verifyError(body_, "not*base64!"), "");
    EXPECT_NE(verifyError(body_, ""), "");

    // A code of our test key does not pass the built-in release key.
    RsaPublicKey builtIn;
    EXPECT_THROW(Vexil::verifyCode(body_, code(body_), builtIn), std::runtime_error);
}

TEST_F(SignedTextTest, KeyLoading)
{
    RsaPublicKey builtIn;
    // The built-in release key as PEM text is 451 characters long.
    EXPECT_EQ(builtIn.pem().size(), 451u);

    struct Case {
        const char* name;
        std::string pem;
    } cases[] = {
        {"garbage", "not a key"},
        {"empty", ""},
        {"truncated", publicPem_.substr(0, 200)},
        {"EC key", openssl({"pkey", "-pubout"}, openssl({"genpkey", "-algorithm", "EC", "-pkeyopt",
                                                         "ec_paramgen_curve:P-256"}).out).out},
    };
    // Garbage, empty, truncated and non-RSA (EC) keys all throw the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            RsaPublicKey key(c.pem);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to load public key");
        }
    }
}
