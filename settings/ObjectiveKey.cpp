/*
 * Builds the two objective key pieces, either from built-in hex constants or from values under the
 * product key that fall back to those constants. It derives the working key from them on each
 * call.
 */
#include "settings/ObjectiveKey.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "settings/SettingsKeyMaterial.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Vexil {

namespace {

const std::string blockValueName = "ObjectiveKeyMaterial";
const std::string textValueName = "ObjectiveKeyText";
const std::string defaultBlockHex = "607E2AFEE222F1767B8B20CCDCD03E007AC69DFE4609FF3F003A5DB3B53A97F3";
const std::string defaultText = "29f075f616c462f4a47c667d8680ddbd84dac089a92673ca6fea9c6813bb8a0f";

// Turns the hex form of a block into its raw bytes, one byte per character.
std::string blockOf(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    hexToBytes(hex, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char, so bytes above 127 are valid arguments to tolower.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

ObjectiveKey ObjectiveKey::builtIn() { return {blockOf(defaultBlockHex), defaultText}; }

ObjectiveKey ObjectiveKey::configured()
{
    // The text is lower-cased, so a configured value written in upper-case hex matches the stored
    // form.
    return {blockOf(productKeyHex64(blockValueName, defaultBlockHex)),
            lower(productKeyHex64(textValueName, defaultText))};
}

// Nothing is cached: the working key is derived from the block, its length of 32 and the text on
// every call.
std::string ObjectiveKey::hexKey() const { return deriveHexKey(block, 32, text); }

}  // namespace Vexil
