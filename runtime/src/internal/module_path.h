// Paths of the running executable and of loaded modules (/proc/self/exe, dladdr and the mappings
// of /proc/self/maps).
#pragma once

#include <string>

namespace yar::internal {

bool ExecutablePath(std::string *path);
// Absolute path of the executable or shared library that holds the address; a null address
// stands for the module that holds the runtime itself. For a file deleted while mapped, the path
// it had, and only where that path, reached without a link, still names it in a folder no other
// user can change, or where no other user can have changed any level of its folder.
bool ModulePathOf(const void *addr, std::string *path);
// Directory part of a path including its last '/'; empty when there is none.
std::string DirectoryOf(const std::string &path);
// Copies the text with its terminator into the caller's buffer; false (nothing written) when it
// does not fit.
bool CopyOut(const std::string &text, char *buf, int len);

}  // namespace yar::internal
