#pragma once
// The forms in which an objective value is stored, and the functions that recognise, encrypt, decrypt and decode
// them:
//   plain      more than five TABs and at most 1056 characters: the objective itself;
//   encrypted  "ENCRYPTED" and the encrypted value text under the objective key (what this system writes), either
//              with the default IV or preceded by a random IV of its own (32 hex digits; objectives that carry a
//              login are written so by the installer library);
//   encoded    "ENCODED" and Base64 of the older installers' Triple-DES form;
//   legacy     an operating-system data-protection blob of older versions.

#include "settings/ObjectiveKey.h"

#include <string>

namespace Vexil {

// The section of the persistent objectives, kept beside "Objective" and only ever taken from the local layer.
inline const std::string persistentObjectiveSection = "PersistentObj";

inline constexpr std::size_t maxPlainObjectiveLength = 1056;
inline constexpr char encryptedObjectivePrefix[] = "ENCRYPTED";
inline constexpr char encodedObjectivePrefix[] = "ENCODED";

bool isPlainObjective(const std::string& value);
bool isEncodedValue(const std::string& value);

// out: "ENCRYPTED" and the encrypted text; empty (and false) when encryption fails, an empty text included.
bool encryptObjectiveValue(const std::string& plain, std::string& out, const ObjectiveKey& key);
// The same with a fresh random IV written before the encrypted text; false when no IV or no encryption could be made.
bool encryptObjectiveValueWithRandomIv(const std::string& plain, std::string& out, const ObjectiveKey& key);
// The first nine characters are skipped unread; either form of the encrypted text is read; the rest is decrypted and cut at its first zero byte. On failure
// out is left as it was.
bool decryptObjectiveValue(const std::string& value, std::string& out, const ObjectiveKey& key);
// The text after "ENCODED", decrypted with the key's block as key material, up to its first zero byte.
bool decodeEncodedValue(const std::string& value, std::string& out, const ObjectiveKey& key);
// The data protection of older versions is not available here: no legacy blob can be unprotected, and every one
// is answered by false.
bool unprotectLegacyValue(const std::string& value, std::string& out);

}  // namespace Vexil
