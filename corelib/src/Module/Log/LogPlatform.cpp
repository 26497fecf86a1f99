#include "Module/Log/LogPlatform.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "yar/yar_error.h"
#include "yar/yar_file.h"
#include "yar/yar_string.h"

namespace Vorezi {
namespace logplat {

namespace {
// Windows numbers of a full disk, and the errno values that reach us unchanged.
constexpr int kDiskFullErrors[] = {39, 112, 15604, ENOSPC, EDQUOT, EFBIG};
}  // namespace

void Close(int hFile) {
    if (hFile != kInvalidFile)
        YAR_CloseFile(hFile);
}

int WriteAll(int hFile, const void *pData, size_t len) {
    const char *p = static_cast<const char *>(pData);
    while (len > 0) {
        uint32_t dwWritten = 0;
        if (YAR_WriteFile(hFile, p, (uint32_t)len, &dwWritten) != 0 || dwWritten == 0) {
            int iErr = YAR_GetSystemLastError();
            return iErr ? iErr : -1;
        }
        p += dwWritten;
        len -= dwWritten;
    }
    return 0;
}

int SyncData(int hFile) {
    // The runtime's flush is a full fsync; the log needs only its data and size on the disk.
    int iResult;
    do {
        iResult = fdatasync(hFile);
    } while (iResult != 0 && errno == EINTR);
    return iResult == 0 ? 0 : errno;
}

int64_t Seek(int hFile, int64_t distance, int iMethod) {
    int64_t pos = 0;
    return YAR_FileSeek(hFile, distance, iMethod, &pos) == 0 ? pos : -1;
}

int64_t Read(int hFile, void *pBuf, size_t len) {
    uint32_t dwRead = 0;
    if (YAR_ReadFile(hFile, pBuf, (uint32_t)len, &dwRead) != 0)
        return -1;
    return dwRead;
}

bool IsDiskFull(int iErr) {
    for (int e : kDiskFullErrors) {
        if (iErr == e)
            return true;
    }
    return false;
}

void DebuggerOutput(const char *pText) {
    // The runtime's channel ends every text with a newline of its own.
    size_t len = std::strlen(pText);
    while (len > 0 && (pText[len - 1] == '\n' || pText[len - 1] == '\r'))
        len--;
    YAR_OutputDebug("%.*s", (int)len, pText);
}

}  // namespace logplat
}  // namespace Vorezi
