// Renaming that never replaces an existing target, as the Windows move does.
#pragma once

namespace yar::internal {

// renameat2 with RENAME_NOREPLACE; on a file system without it, a check and then the rename.
// 0, or -1 with errno (EEXIST when the target exists).
int RenameNoReplace(int fromDir, const char *pFrom, int toDir, const char *pTo);

}  // namespace yar::internal
