#pragma once
// Certificates and keys made at test time with the openssl program: self-signed CAs, intermediates and server
// certificates with chosen names, usages and validity dates. Files are "<name>.pem" and "<name>.key".

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexil::test {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline X509Ptr parseCertificate(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
}

// The certificate's SHA-1 as 40 lower-case hex digits: its file name in a store folder.
inline std::string certificateId(const std::string& pem)
{
    auto certificate = parseCertificate(pem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha1(), digest, &length) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned int i = 0; i < length; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 15];
    }
    return id;
}

// The same with a blank between the pairs: the store's thumbprint.
inline std::string thumbprintOf(const std::string& pem)
{
    const std::string id = certificateId(pem);
    std::string thumbprint;
    for (std::size_t i = 0; i < id.size(); i += 2) thumbprint += (i ? " " : "") + id.substr(i, 2);
    return thumbprint;
}

// A verification context whose current certificate is the given one, at the given depth of the peer's chain, as a
// TLS verification callback sees it.
class VerificationContext {
public:
    VerificationContext(X509* current, const std::vector<X509*>& peerChain = {}, int depth = 0)
        : store_(X509_STORE_new()), chain_(sk_X509_new_null()), context_(X509_STORE_CTX_new())
    {
        for (X509* certificate : peerChain) sk_X509_push(chain_, certificate);
        X509* leaf = peerChain.empty() ? current : peerChain.front();
        EXPECT_EQ(X509_STORE_CTX_init(context_, store_, leaf, chain_), 1);
        X509_STORE_CTX_set_current_cert(context_, current);
        X509_STORE_CTX_set_error_depth(context_, depth);
    }
    ~VerificationContext()
    {
        X509_STORE_CTX_free(context_);
        sk_X509_free(chain_);
        X509_STORE_free(store_);
    }
    VerificationContext(const VerificationContext&) = delete;
    VerificationContext& operator=(const VerificationContext&) = delete;
    X509_STORE_CTX* get() const { return context_; }

private:
    X509_STORE* store_;
    STACK_OF(X509)* chain_;
    X509_STORE_CTX* context_;
};

class TestPki {
public:
    TestPki()
    {
        writeFile(file("openssl.cnf"), "[ req ]\ndistinguished_name = dn\n[ dn ]\n"
                                       "[ ca ]\ndefault_ca = test\n"
                                       "[ test ]\ndatabase = " + file("index.txt") + "\nnew_certs_dir = " + dir_.path() +
                                       "\nserial = " + file("serial") + "\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                                       "[ anything ]\ncommonName = optional\n"
                                       "[ authority ]\nbasicConstraints = critical,CA:true\n"
                                       "keyUsage = critical,keyCertSign,cRLSign\n");
        writeFile(file("index.txt"), "");
        writeFile(file("serial"), "1000\n");
    }

    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string pem(const std::string& name) const { return readFile(file(name + ".pem")); }
    std::string key(const std::string& name) const { return readFile(file(name + ".key")); }

    // A self-signed root CA.
    void root(const std::string& name, const std::string& subject)
    {
        run({"openssl", "req", "-x509", "-config", file("openssl.cnf"), "-extensions", "authority", "-nodes",
             "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout", file(name + ".key"), "-out",
             file(name + ".pem"), "-subj", subject, "-days", "2"});
    }

    // A certificate signed by the issuer. extensions: lines of an extension file (empty for none); notBefore and
    // notAfter as YYYYMMDDHHMMSSZ, or empty for now until two days on; keyType "ec" or "rsa".
    void issue(const std::string& name, const std::string& subject, const std::string& issuer,
               const std::string& extensions, const std::string& notBefore = {}, const std::string& notAfter = {},
               const std::string& keyType = "ec")
    {
        std::vector<std::string> request = {"openssl", "req", "-new", "-config", file("openssl.cnf"), "-nodes",
                                            "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", subject};
        if (keyType == "rsa") {
            request.insert(request.end(), {"-newkey", "rsa:1024"});
        } else {
            request.insert(request.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
        }
        run(request);
        std::vector<std::string> sign = {"openssl", "ca", "-batch", "-config", file("openssl.cnf"), "-preserveDN",
                                         "-notext", "-cert", file(issuer + ".pem"), "-keyfile",
                                         file(issuer + ".key"), "-in", file(name + ".csr"), "-out", file(name + ".pem")};
        if (notBefore.empty()) {
            sign.insert(sign.end(), {"-days", "2"});
        } else {
            sign.insert(sign.end(), {"-startdate", notBefore, "-enddate", notAfter});
        }
        if (!extensions.empty()) {
            writeFile(file(name + ".ext"), extensions);
            sign.insert(sign.end(), {"-extfile", file(name + ".ext")});
        }
        run(sign);
    }

    // A self-signed certificate that is no CA, with extensions given as -addext values.
    void selfSigned(const std::string& name, const std::string& subject, const std::vector<std::string>& addext = {},
                    const std::string& keyType = "ec")
    {
        std::vector<std::string> argv = {"openssl", "req", "-x509", "-config", file("openssl.cnf"), "-nodes", "-keyout",
                                         file(name + ".key"), "-out", file(name + ".pem"), "-subj", subject, "-days", "2"};
        if (keyType == "rsa") {
            argv.insert(argv.end(), {"-newkey", "rsa:1024"});
        } else {
            argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
        }
        for (const auto& extension : addext) argv.insert(argv.end(), {"-addext", extension});
        run(argv);
    }

    X509Ptr load(const std::string& name) const { return parseCertificate(pem(name)); }

private:
    static void run(const std::vector<std::string>& argv)
    {
        const auto result = runProcess(argv);
        ASSERT_EQ(result.exitCode, 0) << argv[1] << ": " << result.err;
    }

    TempDir dir_;
};

}  // namespace Vexil::test
