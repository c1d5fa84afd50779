/*
 * Collects helpers built on OpenSSL, Boost.Locale and POSIX calls: digests of texts and files, hex
 * encoding and decoding, wildcard-to-regex translation and matching, Base64 decoding, size and
 * markup formatting, random GUIDs and hex strings, and careful file writing. The digest functions
 * share one toHex encoder and return empty text, or an error code for SHA3-512, instead of
 * throwing. writeFileAside writes to a temporary name and renames or links it into place.
 * openOwnAppendAt accepts only regular files owned by this process with a single name, and narrows
 * their mode when needed. The file functions report failure through their result and errno.
 */
#include "common/CommonFunctions.h"

#include "common/Logging.h"
#include "common/PrivateFiles.h"
#include "common/UnicodeText.h"
#include "common/WildcardPattern.h"
#include "common/platform/PlatformRoot.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/uuid/entropy_error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <limits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

const char lowerDigits[] = "0123456789abcdef";
const char upperDigits[] = "0123456789ABCDEF";

// Each byte becomes two digits, high nibble first: 0x3F gives "3f" with lowerDigits and "3F" with
// upperDigits. Empty input gives empty text.
std::string toHex(const unsigned char* data, std::size_t length, const char* digits)
{
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// EVP_Digest does init, update and final in one call. length receives the digest's size (20, 32 or
// 64 bytes), which becomes 40, 64 or 128 digits. A failure gives empty text and no log record.
std::string digestHex(const EVP_MD* md, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) return std::string();
    return toHex(digest, length, lowerDigits);
}

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The same wildcard translation on narrow and wide characters.
template <typename String>
String translateWildcard(const String& pattern, int mode)
{
    using Char = typename String::value_type;
    String out;
    // Mode 1 wraps the pattern in "^.*" and ".*$", and any other mode only anchors it. "a*.txt"
    // gives "^a.*\.txt$" in mode 0 and "^.*a.*\.txt.*$" in mode 1.
    for (char c : std::string(mode == 1 ? "^.*" : "^")) out += static_cast<Char>(c);
    for (Char c : pattern) {
        switch (c) {
        case '*': out += static_cast<Char>('.'); out += static_cast<Char>('*'); break;
        case '?': out += static_cast<Char>('.'); break;
        // Regex metacharacters are escaped so they match themselves, leaving '*' and '?' as the
        // only wildcards.
        case '$': case '(': case ')': case '+': case '.': case '/': case '[': case ']':
        case '\\': case '^': case '{': case '}': case '|':
            out += static_cast<Char>('\\');
            out += c;
            break;
        default: out += c;
        }
    }
    for (char c : std::string(mode == 1 ? ".*$" : "$")) out += static_cast<Char>(c);
    return out;
}

// Only the standard alphabet is accepted: '-' and '_' give -1, which makes base64Decode throw.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string sha1Hex(const std::string& text) { return digestHex(EVP_sha1(), text); }
std::string sha256Hex(const std::string& text) { return digestHex(EVP_sha256(), text); }
std::string sha512Hex(const std::string& text) { return digestHex(EVP_sha512(), text); }

std::string sha512OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // ok starts false if the file cannot be opened or the context cannot be made or set up. The
    // last short block is still hashed, because gcount counts it even when read sets failbit at
    // end of file.
    bool ok = in.is_open() && ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
    char block[4096];
    while (ok && in) {
        in.read(block, sizeof block);
        if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(in.gcount())) == 1;
    }
    // A read error (a folder, an I/O fault) must not pass for the digest of a shorter file.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // bad() separates a real read error from the normal end-of-file state. ok is tested first, so
    // a null context never reaches EVP_DigestFinal_ex.
    if (!ok || in.bad() || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        VLOG(Severity::debug, "---") << "Cannot open to compute SHA512 \"" << path << "\"";
        return std::string();
    }
    return toHex(digest, length, lowerDigits);
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string bytesToHex(const std::vector<unsigned char>& bytes) { return toHex(bytes.data(), bytes.size(), lowerDigits); }

std::string bytesToUpperHex(const unsigned char* data, std::size_t length) { return toHex(data, length, upperDigits); }

// "0aFF" gives {0x0A, 0xFF}, "abc" fails on its odd length, and empty input succeeds with an empty
// vector. out is only assigned once every pair has decoded.
bool hexToBytes(std::string_view hex, std::vector<unsigned char>& out)
{
    if (hex.size() % 2 != 0) return false;
    std::vector<unsigned char> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int high = hexDigitValue(hex[2 * i]);
        int low = hexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    out = std::move(bytes);
    return true;
}

DigestResult sha3_512Hex(const std::string& text)
{
    DigestResult result;
    // One context per thread, initialised afresh for every text: a delivery thread digests every line it sends.
    thread_local MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The buffer is sized from the digest (64 bytes) and later trimmed to the length that was
    // actually written.
    std::vector<unsigned char> digest(static_cast<std::size_t>(EVP_MD_get_size(EVP_sha3_512())));
    unsigned int length = 0;
    // Init resets the reused per-thread context, so nothing from the previous text is carried
    // over.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha3_512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        result.error = ERR_get_error();
        return result;
    }
    digest.resize(length);
    result.ok = true;
    result.hex = bytesToHex(digest);
    return result;
}

std::string wildcardToRegex(const std::string& pattern, int mode) { return translateWildcard(pattern, mode); }

std::u16string wwildcardToRegex(const std::u16string& pattern, int mode) { return translateWildcard(pattern, mode); }

bool wildmatch(const std::string& expression, const std::string& text, bool ignoreCase)
{
    return WildcardPattern::fromExpression(expression, ignoreCase).matches(text);
}

bool wwildmatch(const std::u16string& expression, const std::u16string& text, bool ignoreCase)
{
    return WildcardPattern::fromExpression(expression, ignoreCase).matches(text);
}

std::string base64Decode(const std::string& text)
{
    // Each group of four characters yields three bytes, so any other length is refused before
    // decoding starts.
    if (text.size() % 4 != 0) throw Base64DecodeError("invalid multbyte/wide char conversion");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::size_t padding = 0;
    unsigned int group = 0;
    int count = 0;
    for (char c : text) {
        // '=' decodes as zero and is counted. The count is dropped from the end at the final
        // resize: "TWE=" gives "Ma", and "TQ==" gives "M".
        if (c == '=') {
            ++padding;
            c = 'A';
        }
        int value = base64Value(c);
        if (value < 0) throw Base64DecodeError("attempt to decode a value not in base64 char set");
        // group gathers 24 bits over four characters before they are split into three bytes.
        group = group << 6 | static_cast<unsigned int>(value);
        if (++count == 4) {
            out += static_cast<char>(group >> 16 & 0xFF);
            out += static_cast<char>(group >> 8 & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // std::min stops the resize from underflowing when there are more '=' than decoded bytes:
    // "====" decodes to three bytes, and padding 4 leaves none.
    out.resize(out.size() - std::min(padding, out.size()));
    return out;
}

std::string formatByteSize(double bytes)
{
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    // Zero skips this test and the loop below, so it prints as "0B".
    if (bytes > 0 && bytes < 1) return "<1B";
    int i = 0;
    double scaled = bytes;
    // Divides by 1024 until the value is below 1024 or the last unit (ZB) is reached. 1536 gives
    // "1.5kB", and 123456789 gives 117.738, which "%.4g" prints as "117.7MB".
    while (bytes > 0 && scaled >= 1024 && i < 7) {
        scaled /= 1024;
        ++i;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", scaled);
    return std::string(text) + units[i];
}

std::string htmlEscape(const std::string& text, bool escapeApostrophe)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        // '%' is escaped along with the usual markup characters. The apostrophe is escaped only
        // when asked, and xmlEscape always asks.
        case '%': out += "&#37;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'':
            if (escapeApostrophe) {
                out += "&#39;";
                break;
            }
            [[fallthrough]];
        default: out += c;
        }
    }
    return out;
}

std::string xmlEscape(const std::string& text) { return htmlEscape(text, true); }

std::u16string toWideString(const std::string& text)
{
    // The skip method drops invalid sequences instead of throwing.
    return boost::locale::conv::utf_to_utf<char16_t>(text, boost::locale::conv::skip);
}

std::string toNarrowString(const std::u16string& text)
{
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::string generateGuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        unsigned long code = ERR_get_error();
        throw boost::uuids::entropy_error(static_cast<boost::intmax_t>(code), "RAND_bytes");
    }
    // Byte 6's top nibble becomes 4 and byte 8's top two bits become 10. The 32 hex digits are
    // then split 8-4-4-4-12.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = toHex(b, sizeof b, lowerDigits);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string genRandHexString(std::size_t count)
{
    // RAND_bytes takes an int count, so larger counts are refused before the cast. A count of 16
    // gives 32 digits.
    if (count > static_cast<std::size_t>(INT_MAX)) {
        VLOG(Severity::debug, "---") << "Positive overflow: Casting size_t to int. ";
        return std::string();
    }
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        VLOG(Severity::debug, "---") << "genRandHexString: Error generating random bytes. Error code: "
                                     << ERR_get_error();
        return std::string();
    }
    return bytesToUpperHex(bytes.data(), bytes.size());
}

const std::map<int, std::string>& getDigestNames()
{
    // Built once on the first call, since function-local statics are initialised only once.
    static const std::map<int, std::string> names = {{1, "SHA256"}, {2, "SHA512"}};
    return names;
}

int textToInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // errno is cleared first, so ERANGE can only come from this call, and the result is then
    // bounded to int. "  42abc" gives 42, "abc" throws invalid_argument, and "3000000000" throws
    // out_of_range.
    const long long number = std::strtoll(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(number);
}

bool writeFileAside(const std::string& folder, const std::string& name, const std::string& text, unsigned mode,
                    bool exclusive)
{
    // mkostemp fills in the six X characters and creates the file exclusively in the target
    // folder, so the later rename or link stays within one file system.
    std::string aside = folder + "/.new-XXXXXX";
    const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The mode is set on the descriptor before any bytes are written.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Partial writes continue from where they stopped and EINTR retries; a zero or negative
        // result ends the loop as a failure.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // fsync makes the data durable before the name is switched to it.
    ok = ok && ::fsync(fd) == 0;
    // error keeps the first failure's errno, and a close failure is recorded only if nothing
    // failed earlier.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    const std::string target = folder + "/" + name;
    if (ok) {
        // link fails with EEXIST when the name exists and leaves that file untouched; rename
        // replaces what is at the name.
        ok = exclusive ? ::link(aside.c_str(), target.c_str()) == 0 : ::rename(aside.c_str(), target.c_str()) == 0;
        if (!ok) error = errno;
    }
    // After a link, the temporary name is a second name of the file and is removed. After a
    // failure it is the only trace. After a rename it no longer exists.
    if (!ok || exclusive) ::unlink(aside.c_str());
    // errno is restored because unlink may have changed it.
    errno = error;
    return ok;
}

namespace {

// Why what stands at a name is not a file of this process's own to append to (openOwnAppendAt); 0 when it is.
int ownFileRefusalOf(const struct stat& st, bool devices)
{
    // Only root makes devices: nobody else can have set one up to receive what is written.
    if (devices && S_ISCHR(st.st_mode)) return 0;
    // A link is refused before the type test, so it reports ELOOP rather than EINVAL. A FIFO or a
    // folder reports EINVAL.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // Its owner can read what is written and change it at will.
    if (st.st_uid != ::geteuid()) return EPERM;
    // More than one name means the same file can be reached elsewhere.
    if (st.st_nlink != 1) return EMLINK;
    return 0;
}

}  // namespace

int openOwnAppendAt(int folder, const std::string& name, bool* created, bool devices, bool* refused)
{
    // The outputs are reset first, so every return leaves them defined.
    if (created) *created = false;
    if (refused) *refused = false;
    // Made here, exclusively: nobody else can have it open or have set it up beforehand.
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (created) *created = true;
        return fd;
    }
    // The create's own failure (a folder that takes no new names fails it with EPERM) refuses nothing at the name.
    if (errno != EEXIST) return -1;
    // Not blocking: a FIFO opened for writing would wait for a reader.
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        // What cannot even be opened is refused for what it is, as when it can: a folder (EISDIR), a FIFO nobody
        // reads (ENXIO), a file of another user closed to this one (EACCES).
        const int error = errno;
        // AT_SYMLINK_NOFOLLOW judges a link as a link rather than as its target. If the stat
        // fails, the open's own errno is reported and nothing is refused.
        const bool found = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const int refusal = found ? ownFileRefusalOf(st, devices) : 0;
        if (refused) *refused = refusal != 0;
        errno = refusal != 0 ? refusal : error;
        return -1;
    }
    // fstat on the descriptor judges the object that was actually opened, not whatever the name
    // points to later.
    int failure = ::fstat(fd, &st) != 0 ? errno : 0;
    const int refusal = failure != 0 ? 0 : ownFileRefusalOf(st, devices);
    // One made open to others earlier is made private now.
    if (refusal == 0 && failure == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, st.st_mode & 0700) != 0) {
        failure = errno;
    }
    if (refusal != 0 || failure != 0) {
        ::close(fd);
        if (refused) *refused = refusal != 0;
        errno = refusal != 0 ? refusal : failure;
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

// Codes that ownFileRefusalOf does not produce give nullptr, so callers fall back to strerror.
const char* ownFileRefusal(int error)
{
    switch (error) {
    case ELOOP: return "the file or a folder on its way is a symbolic link";
    case EPERM: return "it belongs to another user";
    case EMLINK: return "it has another name as well (a hard link)";
    case EINVAL: return "it is not a regular file";
    default: return nullptr;
    }
}

int openPrivateAppend(const std::string& folder, const std::string& name, std::string* reason)
{
    const int directory = PlatformRoot::openFolder(folder, false, reason);
    if (directory < 0) return -1;
    bool refused = false;
    const int fd = openOwnAppendAt(directory, name, nullptr, false, &refused);
    // errno is saved before close, which can overwrite it.
    const int error = errno;
    ::close(directory);
    if (fd < 0 && reason) {
        // Past the folder (whose refusal names the link on the way), the file itself is what was refused.
        const char* refusal = !refused ? nullptr : error == ELOOP ? "it is a symbolic link" : ownFileRefusal(error);
        *reason = folder + "/" + name + ": " + (refusal ? refusal : std::strerror(error));
    }
    errno = error;
    return fd;
}

}  // namespace Vexil
