#pragma once
// The forms in which an objective value is stored, and the functions that recognise, encrypt, decrypt and decode
// them:
//   plain      more than five TABs: the objective itself, whatever its length (older versions wrote plain values
//              of at most 1056 characters; in their layers a longer value is one of their data-protection blobs);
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

// The longest plain value older versions wrote; only their layers tell plain values from blobs by it.
inline constexpr std::size_t maxLegacyPlainObjectiveLength = 1056;
inline constexpr char encryptedObjectivePrefix[] = "ENCRYPTED";
inline constexpr char encodedObjectivePrefix[] = "ENCODED";

bool isPlainObjective(const std::string& value);
// A plain value of an older version's layer: a plain value no longer than they wrote.
bool isLegacyPlainObjective(const std::string& value);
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

// The plain text of a stored or received value in any form this system reads (plain, encrypted, encoded); false
// when it is none of them.
bool readObjectiveValue(const std::string& value, std::string& out, const ObjectiveKey& key);
// Why the agent could not audit with this objective text; empty when it can.
std::string objectiveTextFault(const std::string& plain);
// The text with its login password (field 10) masked, for log records; any other text as it is.
std::string maskObjectivePassword(const std::string& text);

}  // namespace Vexil
