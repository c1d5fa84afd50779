/*
 * Turns OpenSSL keys and certificates into PEM text and short descriptive strings, and decides
 * whether a TLS peer's certificate names a given host. Both PEM writers go through one
 * memory-buffer helper, which logs and returns empty text on any failure. The host check compares
 * subject alternative names first and then the last common name, and skips names that contain a
 * NUL byte. No state is kept between calls.
 */
#include "common/CertificateHelpers.h"

#include "common/Logging.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Frees the memory BIO when the owning pointer leaves scope, so each early return in writePem
// releases it.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Writes with the given writer into a memory buffer and returns its text; the two failures are logged with the
// caller's texts and the library's first error code.
template <typename Writer>
std::string writePem(Writer write, const char* writeFailed, const char* bufferFailed)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        VLOG(Severity::error, "Cert") << writeFailed << ERR_get_error();
        return {};
    }
    // The error code is read straight after the write, before any later call can change the
    // library's error queue, so the log names the write's own failure.
    const int written = write(bio.get());
    const unsigned long writeError = ERR_get_error();
    if (written != 1) {
        VLOG(Severity::error, "Cert") << writeFailed << writeError;
        return {};
    }
    BUF_MEM* memory = nullptr;
    // The buffer still belongs to the BIO, so its bytes are copied into a string at the return
    // below, before the BIO is freed; an empty buffer counts as a failure.
    BIO_get_mem_ptr(bio.get(), &memory);
    const unsigned long bufferError = ERR_get_error();
    if (memory == nullptr || memory->data == nullptr || memory->length == 0) {
        VLOG(Severity::error, "Cert") << bufferFailed << bufferError;
        return {};
    }
    return std::string(memory->data, memory->length);
}

// Only A to Z are lowered, so bytes at or above 0x80 must match exactly. "Host.Example" equals
// "host.example", and texts of different lengths fail at once.
bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A certificate name as text. A NUL inside would let "host\0.other" pass for "host": such a name gives nothing.
std::string nameText(const unsigned char* data, int length)
{
    // A null or non-positive length gives empty text, and callers treat empty text as no match.
    if (data == nullptr || length <= 0) return {};
    if (std::memchr(data, 0, static_cast<std::size_t>(length)) != nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

}  // namespace

std::string convertRSAtoPEM(const EVP_PKEY* key)
{
    // The key type is checked by name, so an EC key is refused before any PEM is written.
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
        VLOG(Severity::error, "Cert") << "convertRSAtoPEM : provided RSA is invalid";
        return {};
    }
    return writePem(
        [key](BIO* bio) {
            // The traditional form of an RSA key is PKCS#1; no cipher, no pass phrase.
            return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        },
        "convertRSAtoPEM : Failed to convert RSA* to PEM: ", "convertRSAtoPEM : BIO_get_mem_ptr failed, error ");
}

std::string convertX509toPEM(X509* certificate)
{
    return writePem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); },
                    "Failed to convert X509 to PEM: ", "BIO_get_mem_ptr failed, error ");
}

bool isCurrentlyValid(const X509* certificate)
{
    if (certificate == nullptr) return false;
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    // -1: earlier than or equal to now; 1: later; 0: cannot be compared.
    return notBefore != nullptr && notAfter != nullptr && X509_cmp_current_time(notBefore) == -1 &&
           X509_cmp_current_time(notAfter) == 1;
}

void stripCommonNamePrefix(std::string& text)
{
    // compare is bounded by the text's size, so texts shorter than four characters are left as
    // they are. "/CN=Root CA" becomes "Root CA", while "/C=US/CN=Root" is unchanged.
    if (text.compare(0, 4, "/CN=") == 0) text.erase(0, 4);
}

std::string getIssuerName(const X509* certificate)
{
    // The zeroed buffer takes at most 255 characters plus the terminator, so a longer issuer name
    // is cut short.
    char buffer[256] = {};
    if (certificate == nullptr || X509_NAME_oneline(X509_get_issuer_name(certificate), buffer, sizeof buffer) == nullptr) {
        return {};
    }
    std::string issuer = buffer;
    stripCommonNamePrefix(issuer);
    return issuer;
}

std::string getPublicKeyHex(const X509* certificate)
{
    if (certificate == nullptr) return {};
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) return {};
    const char* parameter = nullptr;
    // The two key types keep their public part under different parameter names. The BIGNUM that is
    // fetched is allocated and is freed right after BN_bn2hex converts it.
    if (EVP_PKEY_is_a(key, "RSA")) {
        parameter = OSSL_PKEY_PARAM_RSA_N;
    } else if (EVP_PKEY_is_a(key, "DSA")) {
        parameter = OSSL_PKEY_PARAM_PUB_KEY;
    } else {
        return {};
    }
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &number) != 1 || number == nullptr) return {};
    char* hex = BN_bn2hex(number);
    BN_free(number);
    if (hex == nullptr) return {};
    std::string text = hex;
    OPENSSL_free(hex);
    return text;
}

bool verifyHostName(X509_STORE_CTX* context, const std::string& host)
{
    unsigned char address[16] = {};
    int addressLength = 0;
    if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
        addressLength = 16;
    } else if (inet_pton(AF_INET, host.c_str(), address) == 1) {
        addressLength = 4;
    }

    X509* certificate = context == nullptr ? nullptr : X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr) return false;

    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    // names is null when the certificate has no alternative-name extension, and the loop then does
    // not run. The common name is still tried when alternative names exist but none matched.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (addressLength == 0 && name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            if (dns == nullptr || ASN1_STRING_type(dns) != V_ASN1_IA5STRING) continue;
            const std::string text = nameText(ASN1_STRING_get0_data(dns), ASN1_STRING_length(dns));
            if (!text.empty() && equalIgnoringCase(text, host)) return true;
        } else if (addressLength != 0 && name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            if (ip == nullptr || ASN1_STRING_get0_data(ip) == nullptr) continue;
            // The lengths are compared before memcmp, so an IPv4 host is never compared with a
            // 16-byte entry.
            if (ASN1_STRING_length(ip) == addressLength &&
                std::memcmp(ASN1_STRING_get0_data(ip), address, static_cast<std::size_t>(addressLength)) == 0) {
                return true;
            }
        }
    }

    const X509_NAME* subject = X509_get_subject_name(certificate);
    int last = -1;
    // Each search starts after the previous index, and the loop ends at -1 with last holding the
    // final common name. Common names at indexes 2 and 5 give last = 5.
    for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) last = at;
    if (last < 0) return false;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    if (value == nullptr || ASN1_STRING_get0_data(value) == nullptr || ASN1_STRING_length(value) <= 0) return false;
    // Common names come in several string types; compare their UTF-8 text.
    unsigned char* utf8 = nullptr;
    // The UTF-8 copy is allocated by the library and released just below; a negative length means
    // the conversion failed.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    const std::string commonName = length > 0 ? nameText(utf8, length) : std::string();
    OPENSSL_free(utf8);
    if (!commonName.empty() && equalIgnoringCase(commonName, host)) return true;
    VLOG(Severity::error, "Cert") << "match_pattern failed to verify certificate. Certificate common name:  "
                                  << commonName << " : Given Host " << host;
    return false;
}

}  // namespace Vexil
