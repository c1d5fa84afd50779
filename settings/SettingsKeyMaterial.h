#pragma once
// The key material that, combined with a configuration's private key, gives the working key of its encrypted
// values. Every reader and writer of encrypted settings uses this one value.

#include <string>

namespace Vexil {

// The value of "SettingsKeyMaterial" under the product key when it holds 64 hexadecimal digits, otherwise the
// built-in default (which every stored configuration written so far relies on).
std::string settingsKeyMaterial();

// The built-in default.
const std::string& defaultSettingsKeyMaterial();

// A value under the product key when it holds 64 hexadecimal digits, otherwise the default. Built-in keys that
// moved to the registry are read with it, so that their stored values stay readable by default.
std::string productKeyHex64(const std::string& valueName, const std::string& defaultValue);

}  // namespace Vexil
