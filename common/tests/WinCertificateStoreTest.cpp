#include "common/platform/WinCertificateStore.h"

#include "common/platform/CertificateFolderStore.h"
#include "common/tests/FailingRandom.h"
#include "common/tests/TestPki.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

using namespace Vexil;
using Vexil::test::TestPki;
using Vexil::test::VerificationContext;

namespace {

int mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string thrown(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CertificateStoreException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// A root and an intermediate of our own, servers under them, and a stranger's root with its servers.
const TestPki& pki()
{
    static const auto made = [] {
        auto pki = std::make_unique<TestPki>();
        pki->root("root", "/CN=Test Root");
        pki->issue("intermediate", "/CN=Test Intermediate", "root",
                   "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
        const std::string server = "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        pki->issue("good", "/CN=good", "intermediate", server);
        pki->issue("wrongHost", "/CN=wrong", "intermediate", "subjectAltName=DNS:other.test\n");
        pki->issue("cnBehindOtherNames", "/CN=localhost", "intermediate", "subjectAltName=DNS:other.test\n");
        pki->issue("expired", "/CN=expired", "intermediate", server, "20200101000000Z", "20200201000000Z");
        pki->issue("clientOnly", "/CN=client", "intermediate", server + "extendedKeyUsage=clientAuth\n");
        pki->root("strangerRoot", "/CN=Stranger Root");
        pki->issue("stranger", "/CN=stranger", "strangerRoot", server);
        pki->issue("strangerExpired", "/CN=stranger expired", "strangerRoot", server, "20200101000000Z",
                   "20200201000000Z");
        // Certificates for the personal store: an RSA one with its key, an expired namesake, an EC one.
        pki->issue("shared", "/CN=Shared", "root", "", "", "", "rsa");
        pki->issue("sharedExpired", "/CN=Shared", "root", "", "20200101000000Z", "20200201000000Z", "rsa");
        pki->issue("ecServer", "/CN=EC Server", "root", "");
        return pki;
    }();
    return *made;
}

class WinCertificateStoreTest : public ::testing::Test {
protected:
    std::string storeFolder(const std::string& store) const { return root_.hostDir() + "/certificates/" + store; }

    // Puts a test certificate (and, when asked, its key or another one's) into a store folder.
    void install(const std::string& store, const std::string& name, const std::string& keyOf = "")
    {
        ASSERT_TRUE(folders().add(store, test::certificateId(pki().pem(name)), pki().pem(name),
                                  keyOf.empty() ? "" : pki().key(keyOf)));
    }

    std::vector<std::string> personalFiles() const
    {
        std::vector<std::string> names;
        if (!std::filesystem::exists(storeFolder("MY"))) return names;
        for (const auto& item : std::filesystem::directory_iterator(storeFolder("MY"))) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static CertificateFolderStore folders() { return CertificateFolderStore(); }

    test::SystemRoot root_;
    WinCertificateStore store_;
};

TEST_F(WinCertificateStoreTest, SelfSignedCertificateIsAServerCertificateWithItsKey)
{
    const std::string thumbprint = store_.createSelfSignedCertificate("Vexil Agent");
    EXPECT_TRUE(std::regex_match(thumbprint, std::regex("[0-9a-f]{2}( [0-9a-f]{2}){19}"))) << thumbprint;

    const auto listed = store_.getCertificates();
    ASSERT_EQ(listed.size(), 1u);
    const CertificateInfo& info = listed[0];
    EXPECT_EQ(info.thumbprint, thumbprint);
    EXPECT_EQ(info.commonName, "Vexil Agent");
    EXPECT_EQ(info.issuer, "Vexil Agent");
    EXPECT_TRUE(info.isTimeValid);
    EXPECT_EQ(info.privateKeyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    test::TempDir dir;
    test::writeFile(dir.file("cert.pem"), info.certificatePem);
    test::writeFile(dir.file("key.pem"), info.privateKeyPem);
    const auto text = test::runProcess({"openssl", "x509", "-noout", "-text", "-in", dir.file("cert.pem")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const std::string expected : {"Subject: CN = Vexil Agent\n", "Issuer: CN = Vexil Agent\n",
                                       "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }
    const auto sha1 = test::runProcess({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", dir.file("cert.pem")});
    ASSERT_EQ(sha1.out.rfind("sha1 Fingerprint=", 0), 0u) << sha1.out;
    std::string fingerprint = sha1.out.substr(17, 59);
    std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                   [](char c) { return c == ':' ? ' ' : static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(fingerprint, thumbprint);

    // Self-signed: it verifies against itself as the only trusted certificate, for server use.
    const auto verify = test::runProcess({"openssl", "verify", "-purpose", "sslserver", "-CAfile", dir.file("cert.pem"),
                                          dir.file("cert.pem")});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    // Valid from now for five years.
    const auto end = test::runProcess({"openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", dir.file("cert.pem")});
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    EXPECT_EQ(end.out.substr(0, 13), "notAfter=" + std::to_string(utc.tm_year + 1900 + 5)) << end.out;

    // The key is the certificate's, and public key text is its modulus.
    const auto key = test::runProcess({"openssl", "rsa", "-noout", "-check", "-modulus", "-in", dir.file("key.pem")});
    EXPECT_EQ(key.exitCode, 0) << key.err;
    EXPECT_NE(key.out.find("Modulus=" + info.publicKey + "\n"), std::string::npos) << key.out;

    // On disk: the friendly name with the certificate, the key beside it and in the container, all private.
    std::string id = thumbprint;
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    const auto alias = test::runProcess({"openssl", "x509", "-noout", "-alias", "-in", storeFolder("MY") + "/" + id + ".pem"});
    EXPECT_EQ(alias.out, "Quarrow Systems Certificate\n") << alias.err;
    EXPECT_EQ(mode(storeFolder("MY")), 0700);
    EXPECT_EQ(mode(storeFolder("MY") + "/" + id + ".key"), 0600);
    EXPECT_EQ(mode(root_.hostDir() + "/machinekeys"), 0700);
    EXPECT_EQ(mode(root_.hostDir() + "/machinekeys/Quarrow Systems.key"), 0600);
}

TEST_F(WinCertificateStoreTest, EveryCreatedCertificateSharesTheContainersKeyAndIsFoundByName)
{
    test::LogCapture log;
    const std::string first = store_.createSelfSignedCertificate("Vexil Agent");
    const std::string second = store_.createSelfSignedCertificate("Vexil Agent");
    EXPECT_NE(first, second);
    const auto listed = store_.getCertificates();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].publicKey, listed[1].publicKey);
    EXPECT_FALSE(listed[0].privateKeyPem.empty());
    // The first in the store's order.
    EXPECT_EQ(store_.findCertificateByName("Vexil Agent", "Vexil Agent", 1).thumbprint, listed[0].thumbprint);
    // The private key never reaches the log.
    const std::string keyBody = listed[0].privateKeyPem.substr(40, 40);
    EXPECT_EQ(log.all().find(keyBody), std::string::npos);
}

TEST_F(WinCertificateStoreTest, FindByIdTakesColonsButNotUpperCase)
{
    const std::string thumbprint = store_.createSelfSignedCertificate("Vexil Agent");
    EXPECT_EQ(store_.findCertificateById(thumbprint).thumbprint, thumbprint);
    std::string colons = thumbprint;
    std::replace(colons.begin(), colons.end(), ' ', ':');
    EXPECT_EQ(store_.findCertificateById(colons).thumbprint, thumbprint);
    std::string upper = thumbprint;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(thrown([&] { store_.findCertificateById(upper); }), "Certificate Not Found");
    EXPECT_EQ(thrown([&] { store_.findCertificateById(""); }), "Certificate Not Found");
}

TEST_F(WinCertificateStoreTest, FindByNameHonoursIssuerAndValidity)
{
    install("MY", "shared", "shared");
    install("MY", "sharedExpired", "sharedExpired");
    const std::string valid = test::thumbprintOf(pki().pem("shared"));
    const std::string expired = test::thumbprintOf(pki().pem("sharedExpired"));
    EXPECT_EQ(store_.findCertificateByName("Shared", "Test Root", 1).thumbprint, valid);
    EXPECT_EQ(store_.findCertificateByName("Shared", "", 1).thumbprint, valid);
    // Without the validity demand the first in the store's order wins, expired or not.
    EXPECT_EQ(store_.findCertificateByName("Shared", "", 0).thumbprint, std::min(valid, expired));
    EXPECT_EQ(thrown([&] { store_.findCertificateByName("Shared", "Other Root", 0); }), "Certificate Not Found");
    EXPECT_EQ(thrown([&] { store_.findCertificateByName("shared", "", 0); }), "Certificate Not Found");
}

TEST_F(WinCertificateStoreTest, CertificatesWithoutAUsableKeyAreListedWithoutOne)
{
    install("MY", "good");                  // no key
    install("MY", "ecServer", "ecServer");  // a key that cannot be given out as PKCS#1
    install("MY", "shared", "root");        // someone else's key
    ASSERT_TRUE(folders().add("MY", std::string(40, 'f'), "not a certificate"));
    test::LogCapture log;
    const auto listed = store_.getCertificates();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& info : listed) EXPECT_EQ(info.privateKeyPem, "") << info.commonName;
    const std::string good = "good : thumbprint " + test::thumbprintOf(pki().pem("good"));
    EXPECT_TRUE(log.contains("Private Key Not Present : common name " + good, "Cert", "trace")) << log.all();
    EXPECT_TRUE(log.contains("Certificate does not have private key:", "Cert", "debug")) << log.all();
    EXPECT_TRUE(log.contains("Failed to obtain HCRYPTKEY size : common name EC Server : thumbprint " +
                                 test::thumbprintOf(pki().pem("ecServer")),
                             "Cert", "debug"))
        << log.all();
    EXPECT_TRUE(log.contains("Unable to retrieve private key : error code ", "Cert", "trace")) << log.all();
    EXPECT_TRUE(log.contains("Failed loading Certificate, ignoring it: " + std::string(40, 'f'), "Cert", "trace"))
        << log.all();
}

TEST_F(WinCertificateStoreTest, DeleteRemovesOnlyThatCertificateAndItsKey)
{
    const std::string first = store_.createSelfSignedCertificate("Vexil Agent");
    const std::string second = store_.createSelfSignedCertificate("Vexil Agent");
    test::LogCapture log;
    store_.deleteCertificate(store_.findCertificateById(first));
    EXPECT_TRUE(log.contains("The certificate has been deleted. Continue. \n", "Cert", "info")) << log.all();
    const auto listed = store_.getCertificates();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].thumbprint, second);
    EXPECT_EQ(personalFiles().size(), 2u);  // the other's certificate and key
    EXPECT_TRUE(std::filesystem::exists(root_.hostDir() + "/machinekeys/Quarrow Systems.key"));

    // A certificate the store does not hold: nothing changes, nothing is said.
    test::LogCapture quiet;
    CertificateInfo gone;
    gone.thumbprint = first;
    store_.deleteCertificate(gone);
    EXPECT_EQ(personalFiles().size(), 2u);
    EXPECT_FALSE(quiet.contains("deleted")) << quiet.all();
    EXPECT_FALSE(quiet.contains("deletion")) << quiet.all();
}

TEST_F(WinCertificateStoreTest, StoreThatCannotBeOpenedThrowsAndLeavesTheObjectUsable)
{
    std::filesystem::create_directories(root_.hostDir());
    test::writeFile(root_.hostDir() + "/certificates", "not a folder");
    EXPECT_EQ(thrown([&] { store_.getCertificates(); }), "Unable to open certificate store");
    EXPECT_EQ(thrown([&] { store_.findCertificateById("00"); }), "Unable to open certificate store");
    EXPECT_EQ(thrown([&] { store_.createSelfSignedCertificate("Vexil Agent"); }), "Unable to open certificate store");
    EXPECT_EQ(thrown([&] { store_.deleteCertificate({}); }), "Unable to open certificate store");
    std::filesystem::remove(root_.hostDir() + "/certificates");
    // Neither the lock nor an open store was left behind.
    EXPECT_NO_THROW(store_.createSelfSignedCertificate("Vexil Agent"));
    EXPECT_EQ(store_.getCertificates().size(), 1u);
}

TEST_F(WinCertificateStoreTest, FailingRandomGeneratorMakesNoKeyAndNoCertificate)
{
    {
        test::FailingRandom failing;
        EXPECT_EQ(thrown([&] { store_.createSelfSignedCertificate("Vexil Agent"); }),
                  "Unable To generate public/private key for certificate");
    }
    EXPECT_FALSE(std::filesystem::exists(root_.hostDir() + "/machinekeys/Quarrow Systems.key"));
    store_.createSelfSignedCertificate("Vexil Agent");
    {
        // With the container's key in place, the serial number still needs the generator.
        test::FailingRandom failing;
        EXPECT_EQ(thrown([&] { store_.createSelfSignedCertificate("Vexil Agent"); })
                      .rfind("Failed to create self signed certificate : error code ", 0),
                  0u);
    }
    EXPECT_EQ(store_.getCertificates().size(), 1u);
}

TEST_F(WinCertificateStoreTest, DamagedKeyContainerIsNeverReplaced)
{
    std::filesystem::create_directories(root_.hostDir() + "/machinekeys");
    test::writeFile(root_.hostDir() + "/machinekeys/Quarrow Systems.key", "damaged");
    const std::string message = thrown([&] { store_.createSelfSignedCertificate("Vexil Agent"); });
    EXPECT_EQ(message.rfind("ProviderContainer could not be opened: ", 0), 0u) << message;
    EXPECT_NE(message.find(", Additionally the provider could not be created: File exists"), std::string::npos) << message;
    EXPECT_EQ(test::readFile(root_.hostDir() + "/machinekeys/Quarrow Systems.key"), "damaged");
    EXPECT_TRUE(personalFiles().empty());
}

// One peer check: the certificate at some depth of the chain the peer presents, the host it was asked for.
struct PeerCase {
    const char* name;
    std::vector<const char*> peerChain;  // leaf first
    int depth;
    const char* host;
    bool intermediateInCaStore;
    bool accepted;
    const char* logged;  // a line that must be logged on "Cert"
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class ValidateCertificate : public WinCertificateStoreTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ValidateCertificate, JudgesChainAndServerName)
{
    const auto& c = GetParam();
    install("ROOT", "root");
    if (c.intermediateInCaStore) install("CA", "intermediate");
    std::vector<test::X509Ptr> held;
    std::vector<X509*> chain;
    for (const char* name : c.peerChain) {
        held.push_back(pki().load(name));
        ASSERT_TRUE(held.back()) << name;
        chain.push_back(held.back().get());
    }
    VerificationContext context(chain[static_cast<std::size_t>(c.depth)], chain, c.depth);
    test::LogCapture log;
    EXPECT_EQ(store_.validateCertificate(false, context.get(), c.host), c.accepted) << log.all();
    EXPECT_TRUE(log.contains(c.logged, "Cert")) << log.all();
}

const std::string untrusted = "Rejecting Certificate - Unable to build trust path for : localhost : Chain Status: ";

INSTANTIATE_TEST_SUITE_P(
    WinCertificateStore, ValidateCertificate,
    ::testing::Values(
        PeerCase{"ServerWithItsChain", {"good", "intermediate"}, 0, "localhost", false, true, "Accepting Certificate for localhost"},
        PeerCase{"ServerByAddress", {"good", "intermediate"}, 0, "127.0.0.1", false, true, "Accepting Certificate for 127.0.0.1"},
        PeerCase{"IntermediateFromTheCaStore", {"good"}, 0, "localhost", true, true, "Accepting Certificate for localhost"},
        // Issuers are judged by their chain; their own names are not the server's.
        PeerCase{"IntermediateAtDepthOne", {"good", "intermediate"}, 1, "localhost", false, true, "Accepting Certificate for localhost"},
        PeerCase{"RootAtDepthOne", {"intermediate", "root"}, 1, "localhost", false, true, "Accepting Certificate for localhost"},
        PeerCase{"WrongHost", {"wrongHost", "intermediate"}, 0, "localhost", false, false,
                 "match_pattern failed to verify certificate. Certificate common name:  wrong : Given Host localhost"},
        PeerCase{"CommonNameBehindOtherNames", {"cnBehindOtherNames", "intermediate"}, 0, "localhost", false, false,
                 "Rejecting Certificate for localhost - Policy Verification Failed: The certificate's CN name does not match the passed value"},
        PeerCase{"Expired", {"expired", "intermediate"}, 0, "localhost", false, false,
                 "Chain Status: CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain is not time-valid."},
        PeerCase{"ClientCertificate", {"clientOnly", "intermediate"}, 0, "localhost", false, false,
                 "Chain Status: CERT_TRUST_IS_NOT_VALID_FOR_USAGE : "},
        PeerCase{"MissingIntermediate", {"good"}, 0, "localhost", false, false,
                 "Chain Status: CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete. : Chain Info: No information status reported."},
        PeerCase{"UnknownCa", {"stranger", "strangerRoot"}, 0, "localhost", false, false,
                 "Chain Status: CERT_TRUST_IS_UNTRUSTED_ROOT : "},
        PeerCase{"UnknownRootAtItsOwnDepth", {"stranger", "strangerRoot"}, 1, "localhost", false, false,
                 "Chain Info: CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed."},
        PeerCase{"ExpiredUnderUnknownCa", {"strangerExpired", "strangerRoot"}, 0, "localhost", false, false,
                 "Chain Status: Certificate chain trust status error : x21 : "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinCertificateStoreTest, SystemTrustedCertificatesAreAnchorsToo)
{
    auto stranger = pki().load("stranger");
    VerificationContext context(stranger.get());
    EXPECT_FALSE(store_.validateCertificate(true, context.get(), "localhost"));

    test::TempDir emptyDir;
    const char* savedFile = std::getenv("SSL_CERT_FILE");
    const char* savedDir = std::getenv("SSL_CERT_DIR");
    const std::string keepFile = savedFile ? savedFile : "", keepDir = savedDir ? savedDir : "";
    ::setenv("SSL_CERT_FILE", pki().file("strangerRoot.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
    const bool accepted = store_.validateCertificate(false, context.get(), "localhost");
    savedFile ? ::setenv("SSL_CERT_FILE", keepFile.c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
    savedDir ? ::setenv("SSL_CERT_DIR", keepDir.c_str(), 1) : ::unsetenv("SSL_CERT_DIR");
    EXPECT_TRUE(accepted);
}

TEST_F(WinCertificateStoreTest, NoCurrentCertificateIsRejectedQuietly)
{
    auto good = pki().load("good");
    VerificationContext context(good.get());
    X509_STORE_CTX_set_current_cert(context.get(), nullptr);
    test::LogCapture log;
    EXPECT_FALSE(store_.validateCertificate(true, context.get(), "localhost"));
    EXPECT_FALSE(store_.validateCertificate(true, nullptr, "localhost"));
    EXPECT_FALSE(log.contains("", "Cert")) << log.all();
}

}  // namespace
