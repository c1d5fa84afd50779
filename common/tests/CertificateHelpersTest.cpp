#include "common/CertificateHelpers.h"

#include "common/tests/TestPki.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

using namespace Vexil;
using Vexil::test::TestPki;
using Vexil::test::VerificationContext;

namespace {

// Self-signed certificates with the names the host check looks at.
const TestPki& named()
{
    static const auto pki = [] {
        auto made = std::make_unique<TestPki>();
        made->selfSigned("dnsCase", "/CN=unrelated", {"subjectAltName=DNS:Collector.Example.TEST"});
        made->selfSigned("wildcardCn", "/CN=*.example.test");
        made->selfSigned("addresses", "/CN=other", {"subjectAltName=DNS:10.0.0.9,IP:127.0.0.1,IP:2001:db8::5"});
        made->selfSigned("addressCn", "/CN=192.0.2.7");
        made->selfSigned("twoCns", "/CN=first/CN=second");
        made->selfSigned("noCn", "/O=Org only", {"subjectAltName=DNS:other.test"});
        // "victim.test", a NUL byte and ".evil.test" as one DNS name.
        made->selfSigned("nulName", "/CN=x",
                         {"subjectAltName=DER:3018821676696374696D2E74657374002E6576696C2E74657374"});
        return made;
    }();
    return *pki;
}

struct HostCase {
    const char* certificate;
    const char* host;
    bool matches;
    const char* logged;  // the mismatch line's end, or "" when nothing is logged
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.certificate << " / " << c.host; }

class VerifyHostName : public ::testing::TestWithParam<HostCase> {};

TEST_P(VerifyHostName, MatchesWholeNamesOnly)
{
    const auto& c = GetParam();
    auto certificate = named().load(c.certificate);
    ASSERT_TRUE(certificate);
    VerificationContext context(certificate.get());
    test::LogCapture log;
    EXPECT_EQ(verifyHostName(context.get(), c.host), c.matches);
    if (*c.logged) {
        EXPECT_TRUE(log.contains(std::string("match_pattern failed to verify certificate. Certificate common name:  ") +
                                     c.logged + " : Given Host " + c.host,
                                 "Cert", "error"))
            << log.all();
    } else {
        EXPECT_EQ(log.all(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CertificateHelpers, VerifyHostName,
    ::testing::Values(HostCase{"dnsCase", "collector.example.test", true, ""},
                      HostCase{"dnsCase", "collector.example", false, "unrelated"},
                      HostCase{"wildcardCn", "a.example.test", false, "*.example.test"},
                      HostCase{"wildcardCn", "*.EXAMPLE.test", true, ""},
                      HostCase{"addresses", "127.0.0.1", true, ""},
                      HostCase{"addresses", "2001:0db8:0:0::5", true, ""},
                      HostCase{"addresses", "127.0.0.2", false, "other"},
                      // A DNS name written like an address is no address name.
                      HostCase{"addresses", "10.0.0.9", false, "other"},
                      HostCase{"addressCn", "192.0.2.7", true, ""},
                      HostCase{"twoCns", "second", true, ""},
                      HostCase{"twoCns", "first", false, "second"},
                      HostCase{"noCn", "host.test", false, ""},
                      HostCase{"nulName", "victim.test", false, "x"}));

TEST(CertificateHelpers, VerifyHostNameWithoutCurrentCertificateIsFalse)
{
    auto certificate = named().load("dnsCase");
    VerificationContext context(certificate.get());
    X509_STORE_CTX_set_current_cert(context.get(), nullptr);
    EXPECT_FALSE(verifyHostName(context.get(), "collector.example.test"));
}

// A CA with a country before its name, one with a name only, and what they sign, RSA and EC.
const TestPki& described()
{
    static const auto pki = [] {
        auto made = std::make_unique<TestPki>();
        made->root("countryCa", "/C=XX/CN=Country CA");
        made->root("plainCa", "/CN=Plain CA");
        made->issue("rsaLeaf", "/CN=rsa.test", "countryCa", "", "", "", "rsa");
        made->issue("ecLeaf", "/CN=ec.test", "plainCa", "");
        made->issue("expired", "/CN=old.test", "plainCa", "", "20200101000000Z", "20200201000000Z");
        made->issue("future", "/CN=new.test", "plainCa", "", "20900101000000Z", "20910101000000Z");
        return made;
    }();
    return *pki;
}

TEST(CertificateHelpers, IssuerNameDropsOnlyALeadingCommonNamePrefix)
{
    EXPECT_EQ(getIssuerName(described().load("rsaLeaf").get()), "/C=XX/CN=Country CA");
    EXPECT_EQ(getIssuerName(described().load("ecLeaf").get()), "Plain CA");
    for (const auto& [text, stripped] : std::vector<std::pair<std::string, std::string>>{
             {"/CN=abc", "abc"}, {"/C=X/CN=abc", "/C=X/CN=abc"}, {"/cn=abc", "/cn=abc"}, {"/CN", "/CN"}}) {
        std::string changed = text;
        stripCommonNamePrefix(changed);
        EXPECT_EQ(changed, stripped) << text;
    }
}

TEST(CertificateHelpers, PublicKeyHexIsTheRsaModulusAndEmptyForEllipticCurves)
{
    const auto modulus = test::runProcess({"openssl", "x509", "-noout", "-modulus", "-in", described().file("rsaLeaf.pem")});
    ASSERT_EQ(modulus.exitCode, 0);
    EXPECT_EQ("Modulus=" + getPublicKeyHex(described().load("rsaLeaf").get()) + "\n", modulus.out);
    EXPECT_EQ(getPublicKeyHex(described().load("ecLeaf").get()), "");
}

TEST(CertificateHelpers, CurrentlyValidOnlyBetweenTheBounds)
{
    EXPECT_TRUE(isCurrentlyValid(described().load("ecLeaf").get()));
    EXPECT_FALSE(isCurrentlyValid(described().load("expired").get()));
    EXPECT_FALSE(isCurrentlyValid(described().load("future").get()));
}

TEST(CertificateHelpers, CertificatePemReadsBackAsTheSameCertificate)
{
    auto certificate = described().load("rsaLeaf");
    const std::string pem = convertX509toPEM(certificate.get());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pem;
    auto again = test::parseCertificate(pem);
    ASSERT_TRUE(again);
    EXPECT_EQ(X509_cmp(certificate.get(), again.get()), 0);
}

TEST(CertificateHelpers, RsaKeyPemIsUnencryptedPkcs1)
{
    const std::string source = described().key("rsaLeaf");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(source.data(), static_cast<int>(source.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string pem = convertRSAtoPEM(key.get());
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
    test::TempDir dir;
    test::writeFile(dir.file("key.pem"), pem);
    const auto check = test::runProcess({"openssl", "rsa", "-check", "-noout", "-modulus", "-in", dir.file("key.pem")});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.out.find("Modulus=" + getPublicKeyHex(described().load("rsaLeaf").get())), std::string::npos);
}

TEST(CertificateHelpers, RsaKeyPemOfNoKeyOrAnotherKindIsEmpty)
{
    test::LogCapture log;
    EXPECT_EQ(convertRSAtoPEM(nullptr), "");
    EXPECT_TRUE(log.contains("convertRSAtoPEM : provided RSA is invalid", "Cert", "error")) << log.all();
    const std::string source = described().key("ecLeaf");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(source.data(), static_cast<int>(source.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(convertRSAtoPEM(key.get()), "");
}

}  // namespace
