#pragma once
// The file operations of the uninstall sequence; tests replace them to make steps fail.
#include <QString>
#include <optional>

#include "rootsafe/path_walk.h"

namespace appinstaller {

class FileOperations {
public:
    virtual ~FileOperations() = default;
    // Removes the folder with everything below it, following no link inside it, nor on its way
    // where others could have placed one; with expected, only when the folder is that one. True
    // when it is gone.
    virtual bool RemoveTree(const QString& dir, const std::optional<rootsafe::FolderId>& expected);
    // Removes a file or a symbolic link (never what the link points to).
    virtual bool RemoveFile(const QString& path);
};

}  // namespace appinstaller
