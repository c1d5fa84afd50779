/*
 * Recognises the stored forms of an objective value and turns each into plain text or back again.
 * readObjectiveValue is the reading entry point: it tests the TAB count first, then the "ENCODED"
 * and "ENCRYPTED" prefixes, and hands the value to decodeEncodedValue or decryptObjectiveValue,
 * which cut their result at the first zero byte. Writing goes through one of the two encrypt
 * functions, which put the prefix before the cipher text. objectiveTextFault and
 * maskObjectivePassword work on the plain text once it is read, for validation and for logging.
 */
#include "settings/ObjectiveValue.h"

#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"
#include "common/LegacyDecrypt.h"
#include "settings/ObjectiveRecord.h"
#include "settings/SecretMask.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Vexil {

namespace {

// The output buffer of the older installers' format: nothing longer is read.
constexpr std::size_t legacyBufferBytes = 40762;
// sizeof counts the closing zero of the char array, hence the minus one: "ENCRYPTED" gives 9 and
// "ENCODED" gives 7.
constexpr std::size_t encryptedPrefixLength = sizeof(encryptedObjectivePrefix) - 1;
constexpr std::size_t encodedPrefixLength = sizeof(encodedObjectivePrefix) - 1;

// Takes the bytes before the first zero byte, or all of them when there is none; {'a','b',0,'c'}
// gives "ab".
std::string upToZero(const std::vector<unsigned char>& bytes)
{
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    return std::string(bytes.begin(), end);
}

}  // namespace

// At least six TABs are needed, so "a\tb\tc\td\te\tf" with five is not plain; length plays no part
// here.
bool isPlainObjective(const std::string& value) { return std::count(value.begin(), value.end(), '\t') > 5; }

bool isLegacyPlainObjective(const std::string& value)
{
    return isPlainObjective(value) && value.size() <= maxLegacyPlainObjectiveLength;
}

bool isEncodedValue(const std::string& value)
{
    // The value must be strictly longer than the prefix, so "ENCODED" alone is not an encoded
    // value.
    return value.size() > encodedPrefixLength && value.compare(0, encodedPrefixLength, encodedObjectivePrefix) == 0;
}

bool encryptObjectiveValue(const std::string& plain, std::string& out, const ObjectiveKey& key)
{
    // The empty IV argument selects the default-IV form. An empty cipher means failure, and out is
    // cleared so that no bare prefix gets stored.
    const std::string cipher = aes256Encrypt(plain, key.hexKey(), "");
    if (cipher.empty()) {
        out.clear();
        return false;
    }
    out = encryptedObjectivePrefix + cipher;
    return true;
}

bool encryptObjectiveValueWithRandomIv(const std::string& plain, std::string& out, const ObjectiveKey& key)
{
    // The record makes its own IV, and serialize writes it before the cipher text.
    const AES256CipherAuth record(plain, key.hexKey(), false);
    if (!record.isValid()) {
        out.clear();
        return false;
    }
    out = encryptedObjectivePrefix + record.serialize();
    return true;
}

bool decryptObjectiveValue(const std::string& value, std::string& out, const ObjectiveKey& key)
{
    // Only the length is checked here; readObjectiveValue is what compares the prefix itself.
    if (value.size() < encryptedPrefixLength) return false;
    const std::string text = value.substr(encryptedPrefixLength);
    std::vector<unsigned char> plain;
    // The default-IV form is tried first, and its result is cut at the first zero byte.
    if (aes256Decrypt(text, key.hexKey(), "", plain)) {
        out = upToZero(plain);
        return true;
    }
    // The tag check tells the forms apart: a text of the other form never decrypts as this one.
    if (!AES256CipherAuth::isValidSerializedString(text)) return false;
    const AES256CipherAuth record(text, key.hexKey(), true);
    if (!record.isValid()) return false;
    // The random-IV record's value is taken as it is, without passing through upToZero.
    out = record.getValue();
    return true;
}

bool decodeEncodedValue(const std::string& value, std::string& out, const ObjectiveKey& key)
{
    if (value.size() < encodedPrefixLength) return false;
    // The buffer is zero-filled so that upToZero finds an end even when decryption writes less
    // than the whole buffer, or nothing at all.
    std::vector<unsigned char> buffer(legacyBufferBytes, 0);
    const bool decoded = legacyDecrypt(reinterpret_cast<const unsigned char*>(key.block.data()), key.block.size(),
                                       value.substr(encodedPrefixLength), buffer);
    // out is overwritten whatever decoded says, so callers must look at the return value.
    out = upToZero(buffer);
    return decoded;
}

// Both arguments are ignored and out is left untouched.
bool unprotectLegacyValue(const std::string&, std::string&) { return false; }

bool readObjectiveValue(const std::string& value, std::string& out, const ObjectiveKey& key)
{
    // The plain test comes first, so TAB-rich text that happens to start with a prefix is still
    // treated as plain.
    if (isPlainObjective(value)) {
        out = value;
        return true;
    }
    if (isEncodedValue(value)) return decodeEncodedValue(value, out, key);
    // compare on a value shorter than the prefix gives non-zero, so such a value returns false
    // before any decryption.
    return value.compare(0, encryptedPrefixLength, encryptedObjectivePrefix) == 0 &&
           decryptObjectiveValue(value, out, key);
}

std::string objectiveTextFault(const std::string& plain)
{
    // The checks run in order (length, field count, NUL, selection field), and the first fault
    // found is the one reported.
    if (plain.size() > ObjectiveRecord::rawValueLength)
        return "longer than " + std::to_string(ObjectiveRecord::rawValueLength) + " characters";
    const auto tabs = static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\t'));
    // The field count is the TAB count plus one, so text without a TAB has one field.
    if (tabs + 1 != objectiveFieldCount)
        return "not " + std::to_string(objectiveFieldCount) + " TAB-separated fields";
    if (plain.find('\0') != std::string::npos) return "holds a NUL character";
    // The selection is the second field: from just after the first TAB up to the next TAB. When
    // there is no next TAB, the npos-based length runs substr to the end.
    const std::size_t start = plain.find('\t') + 1;
    switch (::objectiveSelectionFault(plain.substr(start, plain.find('\t', start) - start))) {
    case ::SelectionFault::none: return {};
    case ::SelectionFault::traceTooLong: return "its trace event list is too long";
    case ::SelectionFault::extendedTooShort: return "its extended events selection is too short";
    case ::SelectionFault::extendedDelimiters: return "its extended events selection lacks its two delimiters";
    }
    // Reached only for a SelectionFault value that the switch does not list, which counts as no
    // fault.
    return {};
}

std::string maskObjectivePassword(const std::string& text)
{
    // Fields are counted from zero, so the password is the text after the tenth TAB; of fields f0
    // to f12, f10 is masked.
    constexpr std::size_t passwordField = 10;
    std::size_t start = 0;
    for (std::size_t field = 0; field < passwordField; ++field) {
        start = text.find('\t', start);
        // With fewer than ten TABs there is no password field, and the text comes back unchanged.
        if (start == std::string::npos) return text;
        ++start;
    }
    const std::size_t end = text.find('\t', start);
    const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
    // An empty password is left as it is, so an absent password never shows as masked.
    if (length == 0) return text;
    // Everything from the closing TAB on is kept, so the later fields survive the masking.
    return text.substr(0, start) + maskSecret(text.substr(start, length)) +
           (end == std::string::npos ? std::string() : text.substr(end));
}

}  // namespace Vexil
