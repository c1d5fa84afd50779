#pragma once
// Free functions over OpenSSL's certificates and keys: PEM texts, a certificate's description (issuer, public key,
// validity now) and the host-name check of a TLS peer. They keep no state, never throw, and log on "Cert".

#include <openssl/types.h>

#include <string>

namespace Vexil {

// The RSA key as an unencrypted PKCS#1 ("RSA PRIVATE KEY") PEM block; empty when the key is absent, not RSA, or
// cannot be written.
std::string convertRSAtoPEM(const EVP_PKEY* key);

// The certificate as a PEM block; empty on failure.
std::string convertX509toPEM(X509* certificate);

// notBefore is not later than now and notAfter is later than now; a bound that cannot be compared gives false.
bool isCurrentlyValid(const X509* certificate);

// Drops a leading "/CN=" and nothing else.
void stripCommonNamePrefix(std::string& text);

// The issuer in OpenSSL's one-line form (at most 255 characters), a leading "/CN=" removed.
std::string getIssuerName(const X509* certificate);

// RSA modulus or DSA public value in upper-case hex; empty for any other key.
std::string getPublicKeyHex(const X509* certificate);

// True when the context's current certificate names the host: an IP-address or DNS-name alternative name, or else
// the last common name, compared as whole texts without regard to case (no wildcards). Names with an embedded NUL
// never match.
bool verifyHostName(X509_STORE_CTX* context, const std::string& host);

}  // namespace Vexil
