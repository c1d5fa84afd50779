#pragma once
// The library key: the agent's objective key, built from its two parts (a 32-byte block and a text of 64 hex
// digits). The parts are registry values under the maker's key of this host whose defaults are the built-in parts
// (see settings/ObjectiveKey.h), so what the installer encrypts, the library and the agent both read.

#include "settings/ObjectiveKey.h"

#include <string>

Vexil::ObjectiveKey libraryKeyParts();
// 64 hex digits.
std::string libraryKeyHex();

// A secret for the service table: its encryption under the library key with a random IV. Empty on failure.
std::string protectSecret(const std::string& clear);
