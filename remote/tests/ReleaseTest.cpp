// Releases from the manager's answer and from signed meta files made with openssl at test time.

#include "common/RsaPublicKey.h"
#include "remote/Release.h"
#include "remote/tests/ReleaseSigner.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

using namespace Vexil;
using namespace Vexil::test;
using testing::HasSubstr;

namespace {

// These have 64 and 128 hex characters, the lengths of SHA-256 and SHA-512 hex digests. Only their
// form is checked; they are never compared with real file contents.
const std::string sha256 = std::string(64, 'a');
const std::string sha512 = std::string(128, 'b');

class ReleaseTest : public testing::Test {
protected:
    // key_ loads signer_'s public PEM, so meta files signed by other_ must fail verification.
    // Teardown deletes in reverse order of creation.
    static void SetUpTestSuite()
    {
        signer_ = new ReleaseSigner();
        other_ = new ReleaseSigner();
        key_ = new RsaPublicKey(signer_->publicPem());
    }
    static void TearDownTestSuite()
    {
        delete key_;
        delete other_;
        delete signer_;
    }

    // The error text of reading the meta file, empty when it is accepted.
    static std::string refusal(const std::string& text)
    {
        try {
            Release::fromSignedText(text, *key_);
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }

    // Parses a JSON answer into a property tree; a repeated key stays as a separate child.
    static boost::property_tree::ptree answer(const std::string& json)
    {
        boost::property_tree::ptree tree;
        std::istringstream in(json);
        boost::property_tree::read_json(in, tree);
        return tree;
    }

    static inline ReleaseSigner* signer_ = nullptr;
    static inline ReleaseSigner* other_ = nullptr;
    static inline RsaPublicKey* key_ = nullptr;
};

TEST_F(ReleaseTest, SignedMetaFileGivesTheRelease)
{
    const std::string body =
        metaBody("5.9.0-rc1", "VexilMSSQL-5.9.0.exe", "SHA256=" + sha256 + "\nSHA512=" + sha512 + "\n");
    const std::string text = signer_->sign(body);
    // The CR LF form is not signed again, so verification must treat CR LF line ends the same as
    // LF.
    for (const std::string& form : {text, boost::replace_all_copy(text, "\n", "\r\n")}) {
        auto release = Release::fromSignedText(form, *key_);
        EXPECT_EQ(release->productName, "Vexil Enterprise Agent for MSSQL");
        // The static name is stored in upper case, and the version keeps its "-rc1" suffix.
        // metaHashes stays empty because the meta file says nothing about its own digest.
        EXPECT_EQ(release->staticName, "QS-MSSQL-WINDOWS-");
        EXPECT_EQ(release->version, Version(5, 9, 0, "-rc1"));
        EXPECT_EQ(release->buildDate, "2024-06-12");
        EXPECT_EQ(release->executableName, "VexilMSSQL-5.9.0.exe");
        EXPECT_EQ(release->payloadHashes, (std::map<int, std::string>{{1, sha256}, {2, sha512}}));
        EXPECT_TRUE(release->metaHashes.empty());
        // The unique identifier joins the upper-case static name and the version text.
        EXPECT_EQ(release->uniqueIdentifier(), "QS-MSSQL-WINDOWS-5.9.0-rc1");
    }

    auto release = Release::fromSignedText(text, *key_);
    release->payloadPath = "VexilMSSQL-5.9.0.exe";
    release->statusMessage = "ok";
    // describe prints the fields in a fixed order; "PayLoad Valid: 0" because nothing here sets
    // payloadValid.
    EXPECT_EQ(release->describe(),
              "Product Name:Vexil Enterprise Agent for MSSQL\nStatic Name:QS-MSSQL-WINDOWS-\nPayLoad Valid: 0\n"
              "PayLoad Path: \"VexilMSSQL-5.9.0.exe\"\nStatus Msg:ok\nVersion: 5.9.0-rc1\n"
              "Orig ExecName: VexilMSSQL-5.9.0.exe\nUnique Identifier: QS-MSSQL-WINDOWS-5.9.0-rc1\n"
              "BuildDate: 2024-06-12\nmetaHash: \npayLoadHash: \n\t" +
                  sha256 + "\n\t" + sha512 + "\n");
}

TEST_F(ReleaseTest, UpperCaseDigestsAndTheSignedSizeAreRead)
{
    // An upper-case digest is the same digest: kept as the store's own (lower case), so that it can match.
    const std::string body = metaBody("5.9.0", "setup.exe", "SHA512=" + boost::to_upper_copy(sha512) + "\n") +
                             "SIZE=3024\n";
    auto release = Release::fromSignedText(signer_->sign(body), *key_);
    EXPECT_EQ(release->payloadHashes, (std::map<int, std::string>{{2, sha512}}));
    EXPECT_EQ(release->payloadSize, 3024u);
    EXPECT_EQ(Release::fromSignedText(signer_->sign(metaBody("5.9.0", "setup.exe", "")), *key_)->payloadSize, 0u);
}

TEST_F(ReleaseTest, MetaFilesThatMustNotBeTrustedAreRefused)
{
    const std::string hashes = "SHA512=" + sha512 + "\n";
    const std::string body = metaBody("5.9.0", "setup.exe", hashes);
    const std::string good = signer_->sign(body);
    ASSERT_EQ(refusal(good), "");

    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::string mismatch = "Verification Code does not match - Corrupt or invalid file";
    // The cases with an empty expected error only require some refusal, because HasSubstr("")
    // matches any text.
    const std::vector<Case> cases = {
        {"one changed character", boost::replace_first_copy(good, "5.9.0", "5.9.1"), mismatch},
        {"changed digest", boost::replace_first_copy(good, "SHA512=b", "SHA512=c"), mismatch},
        {"signed by another key", other_->sign(body), ""},
        {"a key after the code line", good + "INSTALL_ARGS=/evil\n", "text after the Verification-Code line"},
        {"a section after the code line", good + "[x]\nSHA512=" + sha512 + "\n",
         "text after the Verification-Code line"},
        {"code inside a value", boost::replace_first_copy(good, "BUILD_DATE=", "BUILD_DATE=Verification-Code"),
         "does not start a line"},
        {"no code", body, "No such node"},
        {"code not Base64", body + "Verification-Code=%%%%\n", ""},
        {"missing required key", signer_->sign(boost::replace_first_copy(body, "BUILD_DATE=", "BUILT=")),
         "No such node (BUILD_DATE)"},
        {"malformed version", signer_->sign(metaBody("5.9.x", "setup.exe", hashes)), "Invalid Version:5.9.x"},
        {"version past 64 bits", signer_->sign(metaBody("99999999999999999999.1", "setup.exe", hashes)),
         "Invalid Version:99999999999999999999.1"},
        {"short digest", signer_->sign(metaBody("5.9.0", "setup.exe", "SHA512=abc\n")), "Invalid SHA512: abc"},
        {"digest with a path", signer_->sign(metaBody("5.9.0", "setup.exe", "SHA256=../../" + sha256.substr(6) + "\n")),
         "Invalid SHA256"},
        {"executable up a folder", signer_->sign(metaBody("5.9.0", "..\\..\\evil.exe", hashes)),
         "Invalid EXECUTABLE_NAME"},
        {"executable in a folder", signer_->sign(metaBody("5.9.0", "sub/evil.exe", hashes)), "Invalid EXECUTABLE_NAME"},
        {"executable on a drive", signer_->sign(metaBody("5.9.0", "C:evil.exe", hashes)), "Invalid EXECUTABLE_NAME"},
        {"duplicate key", signer_->sign(body + "VERSION=6.0.0\n"), "duplicate key"},
        {"size not a number", signer_->sign(body + "SIZE=12k\n"), "Invalid SIZE: 12k"},
        {"size 0", signer_->sign(body + "SIZE=0\n"), "Invalid SIZE: 0"},
        {"size of 4 GiB", signer_->sign(body + "SIZE=4294967296\n"), "Invalid SIZE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = refusal(c.text);
        EXPECT_NE(error, "");
        EXPECT_THAT(error, HasSubstr(c.error));
    }
}

TEST_F(ReleaseTest, AnswerGivesVersionStaticNameAndDigestsOfTheMetaFile)
{
    Release release;
    // The MD5 entry and the non-hex SHA-256 are dropped. The repeated SHA-256 key leaves the valid
    // one, under key 1.
    release.fromAnswer(answer(R"({"version": "5.9", "staticName": "qs-mssql-Windows-",
        "metaHash": {"MD5": "00", "SHA512": ")" +
                              sha512 + R"(", "SHA256": "../../etc/passwd", "SHA256": ")" + sha256 + R"("}})"));
    EXPECT_EQ(release.version, Version(5, 9, 0, ""));
    // "5.9" compares equal to 5.9.0 but keeps its own text in toString.
    EXPECT_EQ(release.version.toString(), "5.9");
    EXPECT_EQ(release.staticName, "qs-mssql-Windows-");
    // A digest that is no hex digest would go into a download path: left out.
    EXPECT_EQ(release.metaHashes, (std::map<int, std::string>{{1, sha256}, {2, sha512}}));

    Release kept;
    kept.metaHashes[2] = "earlier";
    // fromAnswer leaves an existing metaHashes entry as it is, so "earlier" is kept.
    kept.fromAnswer(answer(R"({"version": "5.9.0", "staticName": "s", "metaHash": {"SHA512": ")" + sha512 + R"("}})"));
    EXPECT_EQ(kept.metaHashes.at(2), "earlier");

    Release refused;
    // A missing staticName throws ptree_bad_path; a version that is not numeric, or past 64 bits,
    // throws runtime_error.
    EXPECT_THROW(refused.fromAnswer(answer(R"({"version": "5.9.0", "metaHash": {}})")),
                 boost::property_tree::ptree_bad_path);
    EXPECT_THROW(refused.fromAnswer(answer(R"({"version": "five", "staticName": "s", "metaHash": {}})")),
                 std::runtime_error);
    EXPECT_THROW(
        refused.fromAnswer(answer(R"({"version": "5.99999999999999999999", "staticName": "s", "metaHash": {}})")),
        std::runtime_error);
}

}  // namespace
