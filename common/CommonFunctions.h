#pragma once
// Free functions used across the agent: digests, wildcard matching, Base64, byte sizes, escaping, UTF conversion,
// random texts. None keeps state beyond the digest-name table, which is built once.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vexil {

// Lower-case hex digests of a text's bytes (40, 64 and 128 digits).
std::string sha1Hex(const std::string& text);
std::string sha256Hex(const std::string& text);
std::string sha512Hex(const std::string& text);

// SHA-512 of a file's bytes as 128 lower-case hex digits; empty text (and a log record) when it cannot be read.
std::string sha512OfFile(const std::string& path);

// Lower-case hex, two digits per byte.
std::string bytesToHex(const std::vector<unsigned char>& bytes);
// Upper-case hex ("0123456789ABCDEF"), two digits per byte: the form of keys, IVs, ciphers and hashes we store.
std::string bytesToUpperHex(const unsigned char* data, std::size_t length);
// Value of one hex digit of either case, -1 for any other character.
int hexDigitValue(char c);
// Decodes hex digits of either case; false (out untouched) on an odd length or a character that is not a hex digit.
bool hexToBytes(std::string_view hex, std::vector<unsigned char>& out);

// Either the digest's hex text or the OpenSSL error code that stopped it.
struct DigestResult {
    bool ok = false;
    std::string hex;
    unsigned long error = 0;
};

// SHA3-512 behind the event checksums.
DigestResult sha3_512Hex(const std::string& text);

// User wildcards (* and ?) to a regular expression. Mode 1 matches anywhere in the text, any other mode the whole text.
std::string wildcardToRegex(const std::string& pattern, int mode);
std::u16string wwildcardToRegex(const std::u16string& pattern, int mode);

// Whole-text match against an expression made by wildcardToRegex, case-sensitive unless asked otherwise (then
// over Unicode, as foldCase). Read as WildcardPattern::fromExpression reads it; it cannot fail. Code that matches
// one pattern against many texts keeps a WildcardPattern instead.
bool wildmatch(const std::string& expression, const std::string& text, bool ignoreCase = false);
bool wwildmatch(const std::u16string& expression, const std::u16string& text, bool ignoreCase = false);

// Thrown by base64Decode.
class Base64DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard-alphabet Base64 to bytes. Every '=' counts as padding wherever it stands. Throws Base64DecodeError.
std::string base64Decode(const std::string& text);

// Human-readable size such as "1.5kB"; "<1B" below one byte.
std::string formatByteSize(double bytes);

// HTML escaping of quote, percent, ampersand, angle brackets, and the apostrophe when asked.
std::string htmlEscape(const std::string& text, bool escapeApostrophe = false);
std::string xmlEscape(const std::string& text);

// UTF-8 <-> UTF-16; invalid input is dropped, nothing is thrown.
std::u16string toWideString(const std::string& text);
std::string toNarrowString(const std::u16string& text);

// Random version-4 GUID, 36 lower-case characters. Throws boost::uuids::entropy_error when the generator fails.
std::string generateGuid();

// Random bytes as upper-case hex (2 * count digits); empty text, logged, when the generator fails or the count does
// not fit a signed 32-bit number. Callers treat the empty text as an error, never as a usable salt, IV or key.
std::string genRandHexString(std::size_t count);

// The standard text-to-int conversion (leading white space, an optional sign, decimal digits up to the first other
// character) with the messages that are part of our log records: std::invalid_argument "invalid stoi argument",
// std::out_of_range "stoi argument out of range".
int textToInt(const std::string& text);

// Writes the text to a new file of that mode in the folder and moves it to the name: a reader never sees it half
// written, and a link at the name is replaced, never followed. When exclusive, an existing name fails with EEXIST
// instead. errno tells why on failure.
bool writeFileAside(const std::string& folder, const std::string& name, const std::string& text, unsigned mode,
                    bool exclusive = false);

// Opens the file for appending as openOwnAppendAt (PrivateFiles.h) does, in the folder, which is not reached through
// a link itself either (below the system root no folder on the way is: PlatformRoot::openFolder). An existing file
// of its own that others may read or write is made owner-only first (openOwnAppendAt). -1 with errno when refused or
// failed, and when asked the reason as a text naming the folder or the file.
int openPrivateAppend(const std::string& folder, const std::string& name, std::string* reason = nullptr);

// Digest names of the release check: {1: "SHA256", 2: "SHA512"}.
const std::map<int, std::string>& getDigestNames();

}  // namespace Vexil
