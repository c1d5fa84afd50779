#pragma once
// Release meta files signed at test time with the openssl command, the way the release signer makes them: SHA-1 of
// the verification constant and the body, signed with PKCS #1 v1.5 type-1 padding over the bare digest, Base64.

#include "common/SignedText.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Vexil::test {

class ReleaseSigner {
public:
    ReleaseSigner()
    {
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir_.file("key.pem")});
        publicPem_ = openssl({"pkey", "-in", dir_.file("key.pem"), "-pubout"}).out;
    }

    const std::string& publicPem() const { return publicPem_; }

    // The body followed by its code line.
    std::string sign(const std::string& body) const { return body + VerificationCodeKey + "=" + code(body) + "\n"; }

    std::string code(const std::string& body) const
    {
        const std::string digest = openssl({"dgst", "-sha1", "-binary"}, VerificationConstant + body).out;
        writeFile(dir_.file("digest.bin"), digest);
        const std::string signature = openssl({"pkeyutl", "-sign", "-inkey", dir_.file("key.pem"), "-in",
                                               dir_.file("digest.bin"), "-pkeyopt", "rsa_padding_mode:pkcs1"})
                                          .out;
        return openssl({"base64", "-A"}, signature).out;
    }

    // Hex digests by an independent program.
    static std::string digest(const std::string& algorithm, const std::string& bytes)
    {
        const std::string out = openssl({"dgst", "-" + algorithm, "-r"}, bytes).out;
        return out.substr(0, out.find(' '));
    }

    static ProcessResult openssl(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, input, std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << "openssl " << args.front() << ": " << r.err;
        return r;
    }

private:
    TempDir dir_;
    std::string publicPem_;
};

// A meta file body with the usual keys; extra lines are appended before the code line.
inline std::string metaBody(const std::string& version, const std::string& executable, const std::string& hashLines,
                            const std::string& staticName = "qs-mssql-Windows-")
{
    return "; release meta file\n"
           "PRODUCT_NAME=Vexil Enterprise Agent for MSSQL\n"
           "PRODUCT_NAME_STATIC=" +
           staticName +
           "\n"
           "EXECUTABLE_NAME=" +
           executable +
           "\n"
           "VERSION=" +
           version +
           "\n"
           "BUILD_DATE=2024-06-12\n" +
           hashLines;
}

}  // namespace Vexil::test
