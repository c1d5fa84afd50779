#pragma once
// A file or directory path with Windows semantics: absolute (drive, server or leading separator), a file name for
// files, and optionally checked on the host's drives.

#include "common/Validatable.h"

namespace Vexil {

class PathValidator : public Validatable {
public:
    static constexpr int file = 0;
    static constexpr int directory = 1;

    // A file path; an empty value passes; the file (or its folder) must exist. With ownPaths it is checked where
    // a file output opens it (WindowsPath::toLocalOrOwn), else on the host's drive.
    explicit PathValidator(bool ownPaths = false) : ownPaths_(ownPaths) {}
    // A directory path. emptyPolicy 0: an empty value passes, 1: it fails. With ownPaths a path of this system's
    // own is checked where the file outputs open it (WindowsPath::toLocalOrOwn), else on the host's drive.
    PathValidator(const std::string& value, int emptyPolicy, bool mustExist, bool ownPaths = false);
    using Validatable::setValue;
    void validate() override;

private:
    int kind_ = file;
    int emptyPolicy_ = 0;
    bool mustExist_ = true;
    bool ownPaths_ = false;
};

// The checks of the folders and files the agent writes into, as its pages and every configuration taken from outside
// apply them.
inline PathValidator heartBeatFolderRule() { return PathValidator("", 0, true, true); }  // where the heartbeat opens it
inline PathValidator cacheFolderRule() { return PathValidator("", 1, true); }
inline PathValidator traceFolderRule() { return PathValidator("", 0, true); }
inline PathValidator fileOutputRule() { return PathValidator(true); }  // where the file destination opens it

}  // namespace Vexil
