#include "installer/LibraryKey.h"

#include "common/AES256CipherAuth.h"

Vexil::ObjectiveKey libraryKeyParts() { return Vexil::ObjectiveKey::configured(); }

std::string libraryKeyHex() { return libraryKeyParts().hexKey(); }

std::string protectSecret(const std::string& clear)
{
    const Vexil::AES256CipherAuth record(clear, libraryKeyHex(), false);
    return record.isValid() ? record.serialize() : std::string();
}
