#pragma once
// Files a process appends to that must be its own: the logs, the file destination's files.

#include <string>

namespace Vexil {

// Opens the file in the open folder for appending: created exclusively and owner-only (0600) when missing; an existing
// one only when it is a regular file of this process's user with no other name, and made owner-only when others may
// read or write it. A link is never followed; a file of another user could be read and changed by him, and one with
// another name elsewhere (a hard link) would carry the writes into that other file too. -1 with errno when refused
// (ELOOP a link, EPERM another owner, EMLINK another name, EINVAL not a regular file: a folder, a FIFO, ... never
// waited on), whether or not it could be opened, or failed; created tells whether it was made here, refused whether
// what stands at the name was refused (a failure may carry the same errno: a create the folder does not allow fails
// with EPERM). With devices, an existing character device is taken too.
int openOwnAppendAt(int folder, const std::string& name, bool* created = nullptr, bool devices = false,
                    bool* refused = nullptr);

// Why openOwnAppendAt refused a file, for the errno of a refusal; null for any other error.
const char* ownFileRefusal(int error);

}  // namespace Vexil
