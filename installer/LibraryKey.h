#pragma once
// The library key: the agent's objective key, built from its two parts (a 32-byte block and a text of 64 hex
// digits). The parts are registry values under the maker's key of this host whose defaults are the built-in parts
// (see settings/ObjectiveKey.h), so what the installer encrypts, the library and the agent both read.

#include "settings/ObjectiveKey.h"

#include <cstddef>
#include <string>

Vexil::ObjectiveKey libraryKeyParts();
// 64 hex digits.
std::string libraryKeyHex();

// The installation key (an export's encryption password) that the session secret carries encrypted under the
// library key, up to its first zero byte. False when the session secret does not decrypt or its key is longer than
// 255 characters.
bool sessionInstallationKey(std::string& key);
// A secret the installer hands over encrypted under the installation key (a service password, an exported
// objective): its clear text up to its first zero byte. False when it does not decrypt or is longer than maxLength.
bool decryptUnderInstallationKey(const std::string& installationKey, const std::string& cipher, std::string& plain,
                                 std::size_t maxLength);

// A secret for the service table: its encryption under the library key with a random IV. Empty on failure.
std::string protectSecret(const std::string& clear);
