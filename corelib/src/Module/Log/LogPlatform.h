// The log service's file, directory, thread and debugger-output calls on Linux, kept apart from
// its own logic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vorezi {
namespace logplat {

constexpr int kInvalidFile = -1;
// Seek methods.
constexpr int kSeekBegin = 0;
constexpr int kSeekCurrent = 1;
constexpr int kSeekEnd = 2;

void Close(int hFile);
// Writes everything; 0, or the errno of the failing write.
int WriteAll(int hFile, const void *pData, size_t len);
// Puts the file's written data on the disk; 0, or the errno of the failure.
int SyncData(int hFile);
// The new position; -1 on failure.
int64_t Seek(int hFile, int64_t distance, int iMethod);
// Reads up to len bytes; the count, 0 at the end, -1 on failure.
int64_t Read(int hFile, void *pBuf, size_t len);
// Errors of a full disk or a file-size limit: data written then is dropped.
bool IsDiskFull(int iErr);
// The debugger-output channel of the runtime.
void DebuggerOutput(const char *pText);

}  // namespace logplat
}  // namespace Vorezi
