/*
 * Keeps a personal certificate store with Windows-style names and messages on top of
 * CertificateFolderStore folders, using OpenSSL for every certificate and key. Listing, lookup and
 * deletion parse each stored PEM afresh and identify certificates by their SHA-1 thumbprint.
 * Creation makes a self-signed certificate on one RSA key shared through a key container and files
 * it under that thumbprint. validateCertificate works as a TLS verification step: it rebuilds a
 * peer certificate's chain against the ROOT and CA folders and the system's trust paths, collects
 * every fault as a trust bit, and checks the host name on the leaf. mutex_ serialises the
 * operations, and Opening keeps store_ open for one call.
 */
#include "common/platform/WinCertificateStore.h"

#include "common/CertificateHelpers.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/UnicodeText.h"
#include "common/platform/CertificateFolderStore.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Folder names of the personal, trusted-root and intermediate stores.
constexpr const char* personalStore = "MY";
constexpr const char* rootStore = "ROOT";
constexpr const char* intermediateStore = "CA";
// Name of the key container that holds the one key shared by every self-signed certificate.
constexpr const char* keyContainerName = "Quarrow Systems";
// Friendly name and trusted usage written into each self-signed certificate's auxiliary data.
constexpr const char* friendlyName = "Quarrow Systems Certificate";
constexpr const char* serverAuthentication = "1.3.6.1.5.5.7.3.1";

// The Windows codes behind the private-key and policy messages.
constexpr std::uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016;
constexpr std::uint32_t NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr std::uint32_t CERT_E_ROLE = 0x800B0103;
constexpr std::uint32_t CERT_E_PURPOSE = 0x800B0106;
constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
constexpr std::uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;

// Chain trust bits. OtherChainError carries a library verdict that has no bit of its own.
constexpr std::uint32_t NotTimeValid = 0x1, Revoked = 0x4, NotSignatureValid = 0x8, NotValidForUsage = 0x10,
                        UntrustedRoot = 0x20, Cyclic = 0x80, InvalidExtension = 0x100, InvalidPolicyConstraints = 0x200,
                        InvalidBasicConstraints = 0x400, NotSupportedNameConstraint = 0x1000,
                        NotPermittedNameConstraint = 0x4000, ExcludedNameConstraint = 0x8000, PartialChain = 0x10000,
                        ExplicitDistrust = 0x4000000, NotSupportedCriticalExtension = 0x8000000,
                        OtherChainError = 0x80000000;
// Information bit of ChainStatus::info, set when the checked certificate is self-signed; it is the
// only info bit this code ever sets.
constexpr std::uint32_t IsSelfSigned = 0x8;

// Deleters that let unique_ptr release OpenSSL objects with their own free functions.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A certificate file's first certificate, with the properties kept beside it (friendly name, usages).
X509Ptr toX509(const std::string& pem)
{
    // A read-only BIO over pem's bytes; it lives only within this call.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Null when the text holds no certificate; any later certificates in the text are not read.
    X509Ptr certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A failed parse leaves entries on the thread's OpenSSL error queue. Clearing it keeps them
    // from surfacing in a later ERR_get_error, such as those in checkChain and creationFailed.
    ERR_clear_error();
    return certificate;
}

KeyPtr toPrivateKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No pass phrase: an encrypted key must not make the library prompt for one.
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                   : nullptr);
    // A refused pass phrase, like any other parse failure, yields null, and callers read that as
    // an unreadable key.
    ERR_clear_error();
    return key;
}

// The text a PEM writer puts into a memory buffer; empty when it fails.
template <typename Writer>
std::string pemText(Writer write)
{
    // write gets the memory BIO and must return 1 on success, as OpenSSL's PEM writers do. Any
    // other result yields an empty string, which callers treat as failure.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    BUF_MEM* memory = nullptr;
    // The buffer is exposed, not copied; the string copies length bytes out before the BIO is
    // freed.
    BIO_get_mem_ptr(bio.get(), &memory);
    return memory && memory->data ? std::string(memory->data, memory->length) : std::string();
}

std::string getThumbprint(X509* certificate)
{
    // SHA-1 gives 20 bytes, so the thumbprint is 20 lowercase hex pairs joined by single spaces,
    // as in "0a 1b ...", 59 characters in all.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty string signals failure; createSelfSignedCertificate rejects it.
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    std::ostringstream text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) text << ' ';
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(digest[i]);
    }
    return text.str();
}

// The thumbprint's hex digits alone: the certificate's file name.
std::string fileId(const std::string& thumbprint)
{
    // For "0a 1b 2c" the id is "0a1b2c"; createSelfSignedCertificate files the certificate under
    // this id.
    std::string id;
    for (char c : thumbprint) {
        if (c != ' ') id += c;
    }
    return id;
}

// The subject's display name: the common name, else the first unit, organisation or e-mail address, else the
// first attribute; at most 255 bytes, never cut inside a character.
std::string getCommonName(X509* certificate)
{
    const X509_NAME* subject = X509_get_subject_name(certificate);
    int at = -1;
    // The index lookup returns a negative value when the attribute is absent. So at stays negative
    // until one of the four is found, in this order of preference.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        if ((at = X509_NAME_get_index_by_NID(subject, nid, -1)) >= 0) break;
    }
    // A subject with no entries at all gives an empty name.
    if (at < 0 && X509_NAME_entry_count(subject) > 0) at = 0;
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the entry uses; on failure length is negative and the name
    // stays empty.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    std::string name = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : "";
    // The buffer comes from OpenSSL's allocator and goes back to it; freeing null does nothing.
    OPENSSL_free(utf8);
    name.resize(utf8Prefix(name, 255).size());
    return name;
}

std::string hexText(std::uint32_t value)
{
    std::ostringstream text;
    // Lowercase hex with no prefix or padding: 0x21 gives "21".
    text << std::hex << value;
    return text.str();
}

std::string chainErrorText(std::uint32_t status)
{
    // Only exact values match, so a status with several bits falls to the default: NotTimeValid |
    // UntrustedRoot is 0x21 and prints "x21". OtherChainError has no case either and prints
    // "x80000000".
    switch (status) {
    case 0x0: return "CERT_TRUST_NO_ERROR : No error found for this certificate or chain.\n";
    case 0x1: return "CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the certificate chain is not time-valid.";
    case 0x4: return "CERT_TRUST_IS_REVOKED : Trust for this certificate or one of the certificates in the certificate chain has been revoked.";
    case 0x8: return "CERT_TRUST_IS_NOT_SIGNATURE_VALID : The certificate or one of the certificates in the certificate chain does not have a valid signature.";
    case 0x10: return "CERT_TRUST_IS_NOT_VALID_FOR_USAGE : The certificate or certificate chain is not valid in its proposed usage.";
    case 0x20: return "CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted root.";
    case 0x40: return "CERT_TRUST_REVOCATION_STATUS_UNKNOWN : The revocation status of the certificate or one of the certificates in the certificate chain is unknown.";
    case 0x80: return "CERT_TRUST_IS_CYCLIC : One of the certificates in the chain was issued by a certification authority that the original certificate had certified.";
    case 0x100: return "CERT_TRUST_INVALID_EXTENSION : One of the certificates has an extension that is not valid.";
    case 0x200: return "CERT_TRUST_INVALID_POLICY_CONSTRAINTS : The certificate or one of the certificates in the certificate chain has a policy constraints extension, and one of the issued certificates has a disallowed policy mapping extension or does not have a required issuance policies extension.";
    case 0x400: return "CERT_TRUST_INVALID_BASIC_CONSTRAINTS : The certificate or one of the certificates in the certificate chain has a basic constraints extension, and either the certificate cannot be used to issue other certificates, or the chain path length has been exceeded.";
    case 0x800: return "CERT_TRUST_INVALID_NAME_CONSTRAINTS : The certificate or one of the certificates in the certificate chain has a name constraints extension that is not valid.";
    case 0x1000: return "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT : The certificate or one of the certificates in the certificate chain has a name constraints extension that contains unsupported fields.";
    case 0x2000: return "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT : The certificate or one of the certificates in the certificate chain has a name constraints extension and a name constraint is missing for one of the name choices in the end certificate.";
    case 0x4000: return "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT : The certificate or one of the certificates in the certificate chain has a name constraints extension, and there is not a permitted name constraint for one of the name choices in the end certificate.";
    case 0x8000: return "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT : The certificate or one of the certificates in the certificate chain has a name constraints extension, and one of the name choices in the end certificate is explicitly excluded.";
    case 0x10000: return "CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete.";
    case 0x20000: return "CERT_TRUST_CTL_IS_NOT_TIME_VALID : A CTL used to create this chain was not time-valid.";
    case 0x40000: return "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID : A CTL used to create this chain did not have a valid signature.";
    case 0x80000: return "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE : A CTL used to create this chain is not valid for this usage.";
    case 0x1000000: return "CERT_TRUST_IS_OFFLINE_REVOCATION : The revocation status of the certificate or one of the certificates in the certificate chain is either offline or stale.";
    case 0x2000000: return "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY : The end certificate does not have any resultant issuance policies, and one of the issuing certification authority certificates has a policy constraints extension requiring it.";
    case 0x4000000: return "CERT_TRUST_IS_EXPLICIT_DISTRUST : The certificate is explicitly distrusted.";
    case 0x8000000: return "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT : The certificate does not support a critical extension.";
    default: return "Certificate chain trust status error : x" + hexText(status);
    }
}

std::string chainInfoText(std::uint32_t status)
{
    // info is only ever 0 or IsSelfSigned here, so the text is either the first case or the
    // self-signed one.
    switch (status) {
    case 0x0: return "No information status reported.";
    case 0x1: return "CERT_TRUST_HAS_EXACT_MATCH_ISSUER : An exact match issuer certificate has been found for this certificate.";
    case 0x2: return "CERT_TRUST_HAS_KEY_MATCH_ISSUER : A key match issuer certificate has been found for this certificate.";
    case 0x4: return "CERT_TRUST_HAS_NAME_MATCH_ISSUER : A name match issuer certificate has been found for this certificate.";
    case 0x8: return "CERT_TRUST_IS_SELF_SIGNED : This certificate is self-signed.";
    case 0x100: return "CERT_TRUST_HAS_PREFERRED_ISSUER : The certificate or chain has a preferred issuer. This status code applies to certificates and chains.";
    case 0x200: return "CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY : An issuance chain policy exists. This status code applies to certificates and chains.";
    case 0x400: return "CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS : A valid name constraints for all namespaces, including UPN. This status code applies to certificates and chains.";
    case 0x800: return "CERT_TRUST_IS_PEER_TRUSTED : This certificate is peer trusted. This status code applies to certificates only.";
    case 0x1000: return "CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED : This certificate's certificate revocation list (CRL) validity has been extended. This status code applies to certificates only.";
    case 0x2000: return "CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE : The certificate was found in either a store pointed to by the ExclusiveRoot orhExclusiveTrustedPeople member of the CERT_CHAIN_ENGINE_CONFIG structure.";
    case 0x10000: return "The certificate chain created is a complex chain.";
    default: return "certificate chain info status error : x" + hexText(status);
    }
}

std::string policyErrorText(std::uint32_t code)
{
    // The only code passed in this file is CERT_E_CN_NO_MATCH, from validateCertificate's name
    // check.
    switch (code) {
    case CERT_E_ROLE: return "A certificate that can only be used as an end-entity is being used as a CA or vice versa";
    case CERT_E_PURPOSE: return "The certificate is being used for a purpose other than the purposes specified by its CA.";
    case CERT_E_UNTRUSTEDROOT: return "A certification chain processed correctly but terminated in a root certificate that is not trusted by the trust provider.";
    case CERT_E_CN_NO_MATCH: return "The certificate's CN name does not match the passed value";
    default: return "verify status error : x" + hexText(code);
    }
}

// The chain trust bit of one of the library's verification errors.
std::uint32_t trustBit(int error)
{
    // Several library errors collapse into one bit; for example, expired and not-yet-valid both
    // give NotTimeValid. Anything unlisted becomes OtherChainError, so the result is never zero.
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return NotTimeValid;
    case X509_V_ERR_CERT_REVOKED: return Revoked;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_EE_KEY_TOO_SMALL: return NotSignatureValid;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_UNTRUSTED: return NotValidForUsage;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return UntrustedRoot;
    case X509_V_ERR_PATH_LOOP: return Cyclic;
    case X509_V_ERR_INVALID_EXTENSION: return InvalidExtension;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY: return InvalidPolicyConstraints;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG: return InvalidBasicConstraints;
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_SUBTREE_MINMAX: return NotSupportedNameConstraint;
    case X509_V_ERR_PERMITTED_VIOLATION: return NotPermittedNameConstraint;
    case X509_V_ERR_EXCLUDED_VIOLATION: return ExcludedNameConstraint;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return PartialChain;
    case X509_V_ERR_CERT_REJECTED: return ExplicitDistrust;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION: return NotSupportedCriticalExtension;
    default: return OtherChainError;
    }
}

// The result of one chain check: error gathers trust bits and info gathers information bits; an
// error of zero means the chain was trusted.
struct ChainStatus {
    std::uint32_t error = 0;
    std::uint32_t info = 0;
};

// Every fault of the chain adds its bit and the check goes on, so that the status names them all.
int collectChainErrors(int ok, X509_STORE_CTX* context)
{
    // ok is zero when the library has just found a fault. The error and its depth, where 0 is the
    // checked certificate itself, are read from the context.
    if (!ok) {
        const int error = X509_STORE_CTX_get_error(context);
        // The context's app data must be the ChainStatus that checkChain attaches before
        // verifying.
        static_cast<ChainStatus*>(X509_STORE_CTX_get_app_data(context))->error |= trustBit(error);
        VLOG(Severity::trace, "Cert") << "Certificate chain fault at depth " << X509_STORE_CTX_get_error_depth(context)
                                      << " : " << X509_verify_cert_error_string(error);
    }
    // The final verdict comes from status.error, not from this return value.
    return 1;
}

void addCertificates(const CertificateFolderStore& folders, const char* store, std::vector<X509Ptr>& into)
{
    // Entries whose text holds no certificate are skipped without notice.
    for (const auto& entry : folders.list(store)) {
        if (auto certificate = toX509(entry.certificatePem)) into.push_back(std::move(certificate));
    }
}

// Builds and checks the certificate's chain: anchors are the machine's ROOT store and the system's trusted
// certificates, intermediates the peer's chain and the machine's CA store. False when it cannot be built at all.
bool checkChain(X509* certificate, STACK_OF(X509)* peerChain, bool serverCertificate, ChainStatus& status,
                unsigned long& failure)
{
    // A fresh folder store for each check, so ROOT and CA are read as they stand at that moment.
    const CertificateFolderStore folders;
    std::vector<X509Ptr> roots, intermediates;
    addCertificates(folders, rootStore, roots);
    addCertificates(folders, intermediateStore, intermediates);

    // Destruction runs in reverse order: the context goes first, then the stack, then the store,
    // and only then the certificates in roots and intermediates that they point to.
    std::unique_ptr<X509_STORE, StoreFree> trusted(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509)* s) { sk_X509_free(s); });
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> check(X509_STORE_CTX_new());
    // Each step runs only while every earlier one succeeded; the system's default trust locations
    // are loaded first, then the ROOT certificates.
    bool ready = trusted && untrusted && check && X509_STORE_set_default_paths(trusted.get()) == 1;
    for (const auto& root : roots) {
        ready = ready && X509_STORE_add_cert(trusted.get(), root.get()) == 1;
    }
    // The peer chain and the local CA certificates go into the untrusted stack, where they can
    // serve as intermediates but never as anchors.
    for (int i = 0; ready && peerChain != nullptr && i < sk_X509_num(peerChain); ++i) {
        ready = sk_X509_push(untrusted.get(), sk_X509_value(peerChain, i)) > 0;
    }
    for (const auto& intermediate : intermediates) {
        ready = ready && sk_X509_push(untrusted.get(), intermediate.get()) > 0;
    }
    ready = ready && X509_STORE_CTX_init(check.get(), trusted.get(), certificate, untrusted.get()) == 1;
    if (ready && serverCertificate) {
        // Server authentication, or server-gated cryptography, as alternatives.
        ready = X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER) == 1;
    }
    if (!ready) {
        // The library's first queued error; it may be zero when the failing step queued none.
        failure = ERR_get_error();
        ERR_clear_error();
        return false;
    }
    X509_STORE_CTX_set_app_data(check.get(), &status);
    X509_STORE_CTX_set_verify_cb(check.get(), collectChainErrors);
    // Returns 1 when trusted, 0 when not, and a negative value on an internal failure.
    const int result = X509_verify_cert(check.get());
    ERR_clear_error();
    if (result < 0) {
        // A negative result counts as a chain that could not be built, and the context's error
        // code becomes the failure.
        failure = static_cast<unsigned long>(X509_STORE_CTX_get_error(check.get()));
        return false;
    }
    // A rejection that never reached the callback still gets a bit from the context's final error,
    // so status.error is nonzero whenever the result is 0.
    if (result == 0 && status.error == 0) status.error = trustBit(X509_STORE_CTX_get_error(check.get()));
    // The library's self-signed flag becomes the info bit shown in the rejection message.
    if (X509_get_extension_flags(certificate) & EXFLAG_SS) status.info |= IsSelfSigned;
    return true;
}

// The name check of the TLS server policy: alternative names (or the common name when there are none), with the
// usual wildcard rules; an address only against address names.
bool policyNameMatches(X509* certificate, const std::string& host)
{
    unsigned char address[16];
    // A literal IPv4 or IPv6 address (16 bytes fit either) is compared only against the
    // certificate's address entries; anything else is treated as a DNS name.
    if (inet_pton(AF_INET6, host.c_str(), address) == 1 || inet_pton(AF_INET, host.c_str(), address) == 1) {
        return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    }
    // Flags 0 leave the library's default wildcard and subject rules in force.
    return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
}

// Keys of the self-signed certificates: one RSA key pair in the machine's key container, made on first use.
KeyPtr acquireContainerKey(const CertificateFolderStore& folders)
{
    std::string message;
    // A stored key that parses is reused, which is how every self-signed certificate comes to
    // share it.
    if (const auto pem = folders.keyContainer(keyContainerName)) {
        if (KeyPtr key = toPrivateKey(*pem)) return key;
        // The message is kept for the final exception in case making a new container also fails.
        // EBADMSG marks a container whose text holds no readable key.
        message = "ProviderContainer could not be opened: " + formatSystemError(EBADMSG);
    } else {
        message = "ProviderContainer could not be opened: " + formatSystemError(errno ? errno : EIO);
    }
    // A fresh 2048-bit RSA key, written unencrypted so that toPrivateKey can read it back without
    // a pass phrase.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    const std::string keyPem =
        key ? pemText([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })
            : std::string();
    ERR_clear_error();
    if (keyPem.empty()) throw CertificateStoreException("Unable To generate public/private key for certificate");
    if (folders.createKeyContainer(keyContainerName, keyPem)) return key;
    // errno is read straight after the failed createKeyContainer, before any other call can
    // overwrite it.
    const int error = errno;
    if (error == EEXIST) {
        // Another process made it first: its key is the one every certificate shares.
        if (const auto pem = folders.keyContainer(keyContainerName)) {
            if (KeyPtr made = toPrivateKey(*pem)) return made;
        }
    }
    // Both failures are reported together, and a zero errno is shown as EIO.
    throw CertificateStoreException(message + ", Additionally the provider could not be created: " +
                                    formatSystemError(error ? error : EIO));
}

// Now plus five years by the calendar; a 29 February that does not recur becomes 1 March.
std::time_t fiveYearsFromNow()
{
    // The calendar is taken in UTC through gmtime_r and timegm, so the local time zone and
    // daylight saving cannot shift the result; timegm normalises an out-of-range day.
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    utc.tm_year += 5;
    return timegm(&utc);
}

[[noreturn]] void creationFailed()
{
    // The oldest queued OpenSSL error gives the code, or 0 when none was queued; the queue is
    // cleared before throwing.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    throw CertificateStoreException("Failed to create self signed certificate : error code " + std::to_string(code));
}

X509Ptr makeSelfSigned(const std::string& name, EVP_PKEY* key)
{
    // The name is the whole common name: a "," or "=" in it is text, never a further attribute.
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> subject(X509_NAME_new(), X509_NAME_free);
    // The name is appended as one UTF-8 commonName entry, with its bytes taken as they are and
    // with their exact length.
    if (!subject || X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(name.data()),
                                               static_cast<int>(name.size()), -1, 0) != 1) {
        ERR_clear_error();
        throw CertificateStoreException("Unable to encode self signed subject name");
    }
    X509Ptr certificate(X509_new());
    // Every step below must succeed in turn. The serial is 127 random bits, a positive value that
    // fits 16 bytes. The issuer is the subject itself, validity runs from now to fiveYearsFromNow,
    // and the certificate is signed with SHA-256 by the same key it carries.
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> serial(BN_new(), BN_free);
    // A random serial; a generator that fails ends the creation.
    if (!certificate || !serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
        X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
        X509_set_issuer_name(certificate.get(), subject.get()) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), fiveYearsFromNow()) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1 || X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
        // Throws with the library's queued error code; certificate and serial are released by
        // their owners as the exception unwinds.
        creationFailed();
    }
    // Kept with the certificate as the store keeps properties: its friendly name and its one usage.
    std::unique_ptr<ASN1_OBJECT, void (*)(ASN1_OBJECT*)> usage(OBJ_txt2obj(serverAuthentication, 1), ASN1_OBJECT_free);
    // These go into the certificate's auxiliary data, which only the AUX PEM forms keep.
    // createSelfSignedCertificate writes it with PEM_write_bio_X509_AUX, and toX509 reads it with
    // PEM_read_bio_X509_AUX.
    if (!usage || X509_alias_set1(certificate.get(), reinterpret_cast<const unsigned char*>(friendlyName), -1) != 1 ||
        X509_add1_trust_object(certificate.get(), usage.get()) != 1) {
        creationFailed();
    }
    return certificate;
}

}  // namespace

// Opens the personal store for one operation unless it is open already, and closes what it opened.
class WinCertificateStore::Opening {
public:
    // opened_ is decided before opening, so a store that is already open is left to whoever opened
    // it. If openStore throws, no Opening exists and nothing gets closed.
    explicit Opening(WinCertificateStore& store) : store_(store), opened_(!store.isStoreOpen())
    {
        if (opened_) store_.openStore();
    }
    ~Opening()
    {
        if (opened_) store_.closeStore();
    }
    // Copying is deleted so that only one object can close what it opened.
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

private:
    WinCertificateStore& store_;
    bool opened_;
};

WinCertificateStore::WinCertificateStore() = default;

// Takes mutex_ before closing, like every operation that touches store_.
WinCertificateStore::~WinCertificateStore()
{
    std::lock_guard<std::mutex> guard(mutex_);
    closeStore();
}

void WinCertificateStore::openStore()
{
    // store_ is set only after the folder opens, so a failure throws and leaves the store closed.
    auto folders = std::make_unique<CertificateFolderStore>();
    if (!folders->open(personalStore)) throw CertificateStoreException("Unable to open certificate store");
    store_ = std::move(folders);
}

bool WinCertificateStore::isStoreOpen() const
{
    // Open simply means a folder store object is held.
    return store_ != nullptr;
}

void WinCertificateStore::closeStore()
{
    store_.reset();
}

std::vector<CertificateInfo> WinCertificateStore::getCertificates()
{
    // mutex_ is a non-recursive std::mutex. findCertificateById and findCertificateByName
    // therefore call this without locking themselves, because a second lock would deadlock.
    std::lock_guard<std::mutex> guard(mutex_);
    VLOG(Severity::trace, "Cert") << "Enumerating Certificates";
    std::vector<CertificateInfo> certificates;
    // Opens the personal store for this listing if needed, so each call sees the folder's current
    // contents.
    Opening opening(*this);
    // Certificates come back in the order the folder store lists them, which is also the order the
    // find methods search in.
    for (const auto& entry : store_->list(personalStore)) {
        X509Ptr certificate = toX509(entry.certificatePem);
        // An unreadable entry is logged and skipped rather than failing the whole listing.
        if (!certificate) {
            VLOG(Severity::trace, "Cert") << "Failed loading Certificate, ignoring it: " << entry.id
                                          << ".pem holds no PEM certificate";
            continue;
        }
        CertificateInfo info;
        info.commonName = getCommonName(certificate.get());
        info.thumbprint = getThumbprint(certificate.get());
        info.certificatePem = convertX509toPEM(certificate.get());
        info.publicKey = getPublicKeyHex(certificate.get());
        info.issuer = getIssuerName(certificate.get());
        info.isTimeValid = isCurrentlyValid(certificate.get());
        VLOG(Severity::trace, "Cert") << "Loaded Certificate: \n"
                                      << "CN: " << info.commonName << "\n"
                                      << "Thumbprint: " << info.thumbprint;
        // Called while store_ is still open under the same Opening, which getPrivateKeyPem relies
        // on.
        info.privateKeyPem = getPrivateKeyPem(entry.id, certificate.get(), info.commonName, info.thumbprint);
        certificates.push_back(std::move(info));
    }
    return certificates;
}

std::string WinCertificateStore::getPrivateKeyPem(const std::string& id, X509* certificate, const std::string& commonName,
                                                  const std::string& thumbprint) const
{
    // Label used in every log line of this method.
    const std::string names = commonName + " : thumbprint " + thumbprint;
    std::uint32_t code = 0;
    KeyPtr key;
    // Three outcomes set a Windows-style code: no key file, a key that cannot be read (an
    // encrypted one included, since no pass phrase is given), and a key that does not match the
    // certificate. Zero means a usable key.
    if (const auto pem = store_->privateKey(personalStore, id)) {
        key = toPrivateKey(*pem);
        if (!key) {
            code = NTE_BAD_KEYSET;
        } else if (X509_check_private_key(certificate, key.get()) != 1) {
            // The key kept with the certificate must be the one its public key belongs to.
            code = NTE_BAD_PUBLIC_KEY;
        }
        // Clears errors from both the parse and the match check.
        ERR_clear_error();
    } else {
        code = CRYPT_E_NO_KEY_PROPERTY;
    }
    // Any code means the caller gets no private key: an empty string.
    if (code != 0) {
        if (code == CRYPT_E_NO_KEY_PROPERTY) {
            VLOG(Severity::trace, "Cert") << "Private Key Not Present : common name " << names;
        } else {
            VLOG(Severity::trace, "Cert") << "Unable to retrieve private key : error code " << formatSystemError(code)
                                          << " :  common name " << names;
        }
        VLOG(Severity::debug, "Cert") << "Certificate does not have private key:" << formatSystemError(code)
                                      << " :  common name " << names;
        return {};
    }
    VLOG(Severity::trace, "Cert") << "Certificate has a private key : common name " << names;
    // A matching key of another type is logged and dropped like a missing one, and the caller gets
    // an empty string.
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        // Only RSA keys have the exported form the callers take.
        VLOG(Severity::debug, "Cert") << "Failed to obtain HCRYPTKEY size : common name " << names;
        return {};
    }
    return convertRSAtoPEM(key.get());
}

CertificateInfo WinCertificateStore::findCertificateById(const std::string& id)
{
    // Ids may use colons between hex pairs: "0a:1b" becomes "0a 1b", the thumbprint form. The
    // comparison is exact, so the letters must be lowercase as getThumbprint writes them.
    std::string wanted = id;
    for (char& c : wanted) {
        if (c == ':') c = ' ';
    }
    VLOG(Severity::trace, "Cert") << "Searching for Certificate with id of:" << wanted;
    // Lists the whole store on each call and returns the first match.
    for (auto& certificate : getCertificates()) {
        if (certificate.thumbprint == wanted) return certificate;
    }
    throw CertificateStoreException("Certificate Not Found");
}

CertificateInfo WinCertificateStore::findCertificateByName(const std::string& name, const std::string& issuer,
                                                           int validityRequired)
{
    VLOG(Severity::trace, "Cert") << "Searching for Certificate with name of:" << name;
    for (auto& certificate : getCertificates()) {
        // An empty issuer matches any issuer, and a zero validityRequired also accepts
        // certificates whose isTimeValid is false.
        if (certificate.commonName == name && (issuer.empty() || certificate.issuer == issuer) &&
            (validityRequired == 0 || certificate.isTimeValid)) {
            return certificate;
        }
    }
    throw CertificateStoreException("Certificate Not Found");
}

std::string WinCertificateStore::createSelfSignedCertificate(const std::string& name)
{
    // The lock is held across key acquisition, creation and filing.
    std::lock_guard<std::mutex> guard(mutex_);
    VLOG(Severity::trace, "Cert") << "Generating Self Signed Certificate called " << name;
    // A separate folder store serves the key container; store_ is needed only for filing.
    const CertificateFolderStore folders;
    // Throws if the shared key can neither be read nor made.
    KeyPtr key = acquireContainerKey(folders);
    X509Ptr certificate = makeSelfSigned(name, key.get());
    // The shared key's PEM is filed beside the certificate, where getPrivateKeyPem finds it.
    const std::string keyPem =
        pemText([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    const std::string certificatePem = pemText([&](BIO* bio) { return PEM_write_bio_X509_AUX(bio, certificate.get()); });
    ERR_clear_error();
    if (keyPem.empty() || certificatePem.empty()) creationFailed();

    // The store is opened only after creation has succeeded.
    Opening opening(*this);
    const std::string thumbprint = getThumbprint(certificate.get());
    // The file id is the thumbprint without spaces. The caller receives the spaced form, which
    // findCertificateById accepts.
    if (thumbprint.empty() || !store_->add(personalStore, fileId(thumbprint), certificatePem, keyPem)) {
        throw CertificateStoreException("Failed to Add certificate to the store");
    }
    return thumbprint;
}

void WinCertificateStore::deleteCertificate(CertificateInfo certificate)
{
    std::lock_guard<std::mutex> guard(mutex_);
    Opening opening(*this);
    // Matches by recomputed thumbprint, not by file id. Only the first match is removed, and a
    // certificate that is not found is ignored without notice.
    for (const auto& entry : store_->list(personalStore)) {
        X509Ptr candidate = toX509(entry.certificatePem);
        if (!candidate || getThumbprint(candidate.get()) != certificate.thumbprint) continue;
        if (store_->remove(personalStore, entry.id)) {
            VLOG(Severity::info, "Cert") << "The certificate has been deleted. Continue. \n";
        } else {
            VLOG(Severity::error, "Cert") << "The deletion of the certificate failed.\n" << errno;
        }
        break;
    }
}

bool WinCertificateStore::validateCertificate(bool /*preverified*/, X509_STORE_CTX* context, const std::string& host)
{
    // The context's current certificate is the one judged in this call; a null context or
    // certificate is rejected.
    X509* certificate = context == nullptr ? nullptr : X509_STORE_CTX_get_current_cert(context);
    // The host name belongs to the peer's own certificate only; its issuers are judged by the chain alone.
    const bool serverCertificate = certificate != nullptr && X509_STORE_CTX_get_error_depth(context) == 0;
    // The leaf's host name is checked first, before any chain work.
    if (serverCertificate && !verifyHostName(context, host)) return false;
    if (certificate == nullptr) return false;
    // With no output buffer, i2d_X509 returns the encoded length, which is negative when the
    // certificate cannot be encoded.
    if (i2d_X509(certificate, nullptr) < 0) {
        ERR_clear_error();
        VLOG(Severity::error, "Cert") << "Insufficent Memory, or invalid certificate";
        return false;
    }

    // A fresh status on each call, because each certificate of the peer's chain is checked on its
    // own.
    ChainStatus status;
    unsigned long failure = 0;
    // The peer's untrusted certificates supply intermediates, and the server purpose is required
    // only for the leaf.
    if (!checkChain(certificate, X509_STORE_CTX_get0_untrusted(context), serverCertificate, status, failure)) {
        VLOG(Severity::error, "Cert") << "Failed constructing a certificate chain for validation for : " << host
                                      << " : Error Code : " << failure;
        return false;
    }
    // Any collected trust bit rejects the certificate.
    if (status.error != 0) {
        VLOG(Severity::error, "Cert") << "Rejecting Certificate - Unable to build trust path for : " << host
                                      << " : Chain Status: " << chainErrorText(status.error)
                                      << " : Chain Info: " << chainInfoText(status.info);
        return false;
    }
    // The name is checked again after the chain, this time under the server policy, and only for
    // the leaf.
    if (serverCertificate && !policyNameMatches(certificate, host)) {
        VLOG(Severity::error, "Cert") << "Rejecting Certificate for " << host
                                      << " - Policy Verification Failed: " << policyErrorText(CERT_E_CN_NO_MATCH);
        return false;
    }
    VLOG(Severity::trace, "Cert") << "Accepting Certificate for " << host;
    return true;
}

}  // namespace Vexil
