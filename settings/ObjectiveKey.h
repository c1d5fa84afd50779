#pragma once
// The two pieces of the key under which objective values are encrypted: a 32-byte block (also the key material of
// values written by older installers) and a text of 64 lower-case hex digits. They are values under the product
// key, "ObjectiveKeyMaterial" (the block in hex) and "ObjectiveKeyText"; their defaults are the built-in pieces
// that every stored objective so far relies on. The working key is built on use and never stored.

#include <string>

namespace Vexil {

struct ObjectiveKey {
    std::string block;  // 32 bytes
    std::string text;   // 64 lower-case hex digits

    // The pieces as configured under the product key, each falling back to its built-in default.
    static ObjectiveKey configured();
    static ObjectiveKey builtIn();

    // The 64-digit working key of the value encryption; empty when the pieces are unusable.
    std::string hexKey() const;
};

}  // namespace Vexil
