#include "Module/Log/LogZip.h"

#include <minizip/zip.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "Module/Log/LogPlatform.h"
#include "yar/yar_dso.h"
#include "yar/yar_mutex.h"

namespace Vorezi {

namespace {

constexpr size_t kReadChunk = 0x300000;

using FnZipOpen2 = decltype(&zipOpen2);
using FnZipOpenNewFile = decltype(&zipOpenNewFileInZip3_64);
using FnZipWrite = decltype(&zipWriteInFileInZip);
using FnZipCloseFile = decltype(&zipCloseFileInZip);
using FnZipClose = decltype(&zipClose);

// The minizip functions, bound by name. The archive goes through file functions of our own, so
// minizip's fopen ones are not needed.
struct MiniZipApi {
    FnZipOpen2 zipOpen2 = nullptr;
    FnZipOpenNewFile zipOpenNewFileInZip3_64 = nullptr;
    FnZipWrite zipWriteInFileInZip = nullptr;
    FnZipCloseFile zipCloseFileInZip = nullptr;
    FnZipClose zipClose = nullptr;
};

YAR_MUTEX_T g_LoadMutex = YAR_MUTEX_INITIALIZER;
std::string g_LibName = "libminizip.so.1";
void *g_hLib = nullptr;
MiniZipApi g_Api;
// Published only once every name is bound.
std::atomic<const MiniZipApi *> g_pApi{nullptr};

template <typename Fn>
bool Bind(void *hLib, const char *pName, Fn *pFn) {
    *pFn = reinterpret_cast<Fn>(YAR_GetDsoSym(hLib, pName));
    return *pFn != nullptr;
}

const MiniZipApi *LoadApi() {
    if (const MiniZipApi *pApi = g_pApi.load(std::memory_order_acquire))
        return pApi;
    yar::yar_guard guard(&g_LoadMutex);
    if (const MiniZipApi *pApi = g_pApi.load(std::memory_order_acquire))
        return pApi;
    void *hLib = YAR_LoadDSo(g_LibName.c_str());
    if (!hLib)
        return nullptr;
    MiniZipApi api;
    bool bOk = Bind(hLib, "zipOpen2", &api.zipOpen2) &&
               Bind(hLib, "zipOpenNewFileInZip3_64", &api.zipOpenNewFileInZip3_64) &&
               Bind(hLib, "zipWriteInFileInZip", &api.zipWriteInFileInZip) &&
               Bind(hLib, "zipCloseFileInZip", &api.zipCloseFileInZip) && Bind(hLib, "zipClose", &api.zipClose);
    if (!bOk) {
        YAR_UnloadDSo(hLib);
        return nullptr;
    }
    g_hLib = hLib;
    g_Api = api;
    g_pApi.store(&g_Api, std::memory_order_release);
    return &g_Api;
}

// The archive file, made in the log folder by minizip's open call.
struct Archive {
    const yar::yar_log_folder *pFolder = nullptr;
    yar::yar_fd file;
    bool bCreated = false;
    bool bError = false;
};

voidpf ZCALLBACK ArchiveOpen(voidpf opaque, const char *pName, int iMode) {
    auto *pArchive = static_cast<Archive *>(opaque);
    // Only a new archive is made, write-only (minizip reads none back in create mode): never one
    // opened again, never through a link.
    if (!(iMode & ZLIB_FILEFUNC_MODE_CREATE))
        return nullptr;
    pArchive->file.reset(pArchive->pFolder->CreateFile(pName));
    pArchive->bCreated = pArchive->file.get() >= 0;
    return pArchive->bCreated ? pArchive : nullptr;
}

// The archive is write-only: minizip reads nothing back from one it creates.
uLong ZCALLBACK ArchiveRead(voidpf, voidpf, void *, uLong) {
    return 0;
}

uLong ZCALLBACK ArchiveWrite(voidpf, voidpf stream, const void *pBuf, uLong size) {
    auto *pArchive = static_cast<Archive *>(stream);
    if (logplat::WriteAll(pArchive->file.get(), pBuf, size) != 0) {
        pArchive->bError = true;
        return 0;
    }
    return size;
}

long ZCALLBACK ArchiveTell(voidpf, voidpf stream) {
    return (long)logplat::Seek(static_cast<Archive *>(stream)->file.get(), 0, logplat::kSeekCurrent);
}

// minizip's origins are the seek methods of the file layer: begin, current, end.
long ZCALLBACK ArchiveSeek(voidpf, voidpf stream, uLong offset, int iOrigin) {
    static_assert(ZLIB_FILEFUNC_SEEK_SET == logplat::kSeekBegin && ZLIB_FILEFUNC_SEEK_CUR == logplat::kSeekCurrent &&
                      ZLIB_FILEFUNC_SEEK_END == logplat::kSeekEnd,
                  "minizip's seek origins");
    return logplat::Seek(static_cast<Archive *>(stream)->file.get(), (int64_t)offset, iOrigin) < 0 ? -1 : 0;
}

int ZCALLBACK ArchiveClose(voidpf, voidpf stream) {
    auto *pArchive = static_cast<Archive *>(stream);
    return ::close(pArchive->file.release()) == 0 ? 0 : -1;
}

int ZCALLBACK ArchiveError(voidpf, voidpf stream) {
    return static_cast<Archive *>(stream)->bError ? 1 : 0;
}

bool AddFile(const MiniZipApi &api, zipFile hZip, const CLogZip::Source &src, std::vector<char> *pBuf) {
    zip_fileinfo info;
    std::memset(&info, 0, sizeof(info));
    if (api.zipOpenNewFileInZip3_64(hZip, src.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    0) != ZIP_OK)
        return false;
    bool bOk;
    for (;;) {
        int64_t n = logplat::Read(src.file.get(), pBuf->data(), pBuf->size());
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        if (api.zipWriteInFileInZip(hZip, pBuf->data(), (unsigned)n) != ZIP_OK) {
            bOk = false;
            break;
        }
    }
    return api.zipCloseFileInZip(hZip) == ZIP_OK && bOk;
}

}  // namespace

bool CLogZip::IsAvailable() {
    return LoadApi() != nullptr;
}

void CLogZip::SetLibraryName(const char *pName) {
    yar::yar_guard guard(&g_LoadMutex);
    g_LibName = pName ? pName : "libminizip.so.1";
    // A new name takes effect at the next load; the bound library stays mapped for callers
    // that may still be inside it.
    g_pApi.store(nullptr, std::memory_order_release);
}

bool CLogZip::ZipFiles(const yar::yar_log_folder &folder, const std::string &zipName,
                       const std::vector<Source> &files) {
    const MiniZipApi *pApi = LoadApi();
    if (!pApi)
        return false;
    Archive archive;
    archive.pFolder = &folder;
    zlib_filefunc_def fileFuncs = {ArchiveOpen, ArchiveRead,  ArchiveWrite, ArchiveTell,
                                   ArchiveSeek, ArchiveClose, ArchiveError, &archive};
    zipFile hZip = pApi->zipOpen2(zipName.c_str(), APPEND_STATUS_CREATE, nullptr, &fileFuncs);
    bool bOk = hZip != nullptr;
    std::vector<char> buf(bOk ? kReadChunk : 0);
    for (size_t i = 0; bOk && i < files.size(); i++)
        bOk = AddFile(*pApi, hZip, files[i], &buf);
    if (hZip && pApi->zipClose(hZip, nullptr) != ZIP_OK)
        bOk = false;
    // Only an archive made here is removed; a name that was taken is left as it is.
    if (!bOk && archive.bCreated)
        folder.Remove(zipName.c_str());
    return bOk;
}

}  // namespace Vorezi
