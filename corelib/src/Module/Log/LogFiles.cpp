// The file side of CLogService: opening, rotation, the directory scan and the retention rule.
// Everything here runs under the file mutex. Files are made, renamed, listed, zipped and removed
// only relative to the folder handle taken at each file open and rotation; a folder that others
// can write is only written.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogClock.h"
#include "Module/Log/LogNames.h"
#include "Module/Log/LogPlatform.h"
#include "Module/Log/LogService.h"
#include "Module/Log/LogZip.h"
#include "Module/Zlib/ZlibAPI.h"
#include "Utils/Utils.h"
#include "yar/yar_log_folder.h"

namespace Vorezi {

namespace {

constexpr char kDefaultLogDir[] = "./sdklog/";
constexpr char kWorkingSuffix[] = "_w.log";
constexpr size_t kFilesPerArchive = 50;
constexpr int kNoCoverMax = 65535;
constexpr int kDefaultReserved = 10;
// The names the service writes are the prefix and 24 characters ("20240305_140709042_w.log").
constexpr size_t kOwnNameTail = 24;
constexpr size_t kShortNameLimit = 33;

bool EndsWith(const std::string &s, const char *pTail) {
    size_t n = std::strlen(pTail);
    return s.size() >= n && s.compare(s.size() - n, n, pTail) == 0;
}

// The finished name of a working file: "_w.log" becomes ".log".
std::string FinishedName(const std::string &name) {
    size_t pos = name.rfind(kWorkingSuffix);
    if (pos == std::string::npos)
        return name;
    return name.substr(0, pos) + ".log";
}

std::string ZipNameFor(const std::string &oldest) {
    size_t pos = oldest.rfind(kWorkingSuffix);
    if (pos == std::string::npos)
        pos = oldest.rfind(".log");
    return (pos == std::string::npos ? oldest : oldest.substr(0, pos)) + ".zip";
}

}  // namespace

// Name order is opening order, across all services of the process (see CLogNameFloor). A name
// once taken, as a working, finished or zipped file, moves on to the next millisecond; the file is
// created only when it does not exist, so no file is ever opened again and truncated.
int CLogService::CreateNamedFile(std::string *pName) {
    LogTime now;
    if (!LogClock_Now(&now))
        now = LogTime{1970, 1, 1, 0, 0, 0, 0};
    CLogNameFloor floor(m_Folder, m_szPrefix);
    for (LogTime t = floor.After(now);; LogTime_AddMilli(&t)) {
        char szName[LOG_PATH_FIELD + 64];
        std::snprintf(szName, sizeof(szName), "%s%04d%02d%02d_%02d%02d%02d%03d_w%s", m_szPrefix, t.iYear, t.iMonth,
                      t.iDay, t.iHour, t.iMinute, t.iSecond, t.iMilli, ".log");
        std::string name(szName);
        if (std::strlen(m_szLogDir) + name.size() >= LOG_PATH_FIELD)
            return logplat::kInvalidFile;
        if (m_Folder.Exists(FinishedName(name).c_str()) || m_Folder.Exists(ZipNameFor(name).c_str()))
            continue;
        int hFile = m_Folder.CreateFile(name.c_str());
        if (hFile == logplat::kInvalidFile && errno == EEXIST)
            continue;
        if (hFile != logplat::kInvalidFile) {
            floor.Taken(t);
            *pName = name;
        }
        return hFile;
    }
}

bool CLogService::OpenNewFile() {
    if (!m_bFile.load())
        return false;
    if (m_hFile != logplat::kInvalidFile)
        return true;
    if (!m_Folder.Open(m_szLogDir))
        return false;
    std::string name;
    m_hFile = CreateNamedFile(&name);
    if (m_hFile == logplat::kInvalidFile)
        return false;
    std::snprintf(m_szCurFile, sizeof(m_szCurFile), "%s", name.c_str());
    if ((m_iLogMod == LOG_MODE_COVER || m_bZipFine) && m_Folder.IsOwn()) {
        m_LogFiles.push_back(name);
        m_LogFileSet.insert(name);
    }
    m_iLogIndex++;
    m_bOpening = true;
    if (m_szHeadText[0])
        AppendToFile(m_szHeadText, std::strlen(m_szHeadText));
    if (m_fnFileOpen)
        m_fnFileOpen(m_pFileOpenUser);
    m_bOpening = false;
    return true;
}

void CLogService::CloseFile() {
    if (m_hFile == logplat::kInvalidFile)
        return;
    // While the writer runs, a caller never waits for the disk: the writer syncs and closes the
    // file on its next pass (it takes handed-over files before it clears its id, and the stop takes
    // any it left after the join). Without a writer nobody would, so the caller does it here.
    if (m_bUnsynced && !OnWriterThread() && WriterRunning()) {
        m_HandedOver.push_back(m_hFile);
        m_qwHandedOver.fetch_add(1);
        m_hFile = logplat::kInvalidFile;
        m_bUnsynced = false;
        return;
    }
    // A file the writer leaves in the middle of a batch, at a rotation, holds part of that batch.
    FlushFileLocked();
    logplat::Close(m_hFile);
    m_hFile = logplat::kInvalidFile;
}

void CLogService::SyncHandedOver() {
    if (m_qwHandedOver.load() == m_qwHandOverSynced.load())
        return;
    std::vector<int> files;
    {
        yar::yar_guard file(&m_FileMutex);
        files.swap(m_HandedOver);
    }
    for (int hFile : files) {
        logplat::SyncData(hFile);
        logplat::Close(hFile);
    }
    yar::yar_guard queue(&m_QueueMutex);
    m_qwHandOverSynced.fetch_add(files.size());
    YAR_CondBroadcast(&m_hDrained);
}

int CLogService::AppendToFile(const char *pData, size_t len) {
    m_bUnsynced = true;
    return logplat::WriteAll(m_hFile, pData, len);
}

void CLogService::FlushFile() {
    yar::yar_guard file(&m_FileMutex);
    FlushFileLocked();
}

// Write errors are ignored here as in the writes themselves: a line is never retried.
void CLogService::FlushFileLocked() {
    if (m_hFile == logplat::kInvalidFile || !m_bUnsynced)
        return;
    m_bUnsynced = false;
    logplat::SyncData(m_hFile);
}

// In the folder the file was made in, never over an existing name.
void CLogService::RenameCurrentFile() {
    std::string cur(m_szCurFile);
    if (cur.find(kWorkingSuffix) == std::string::npos)
        return;
    std::string done = FinishedName(cur);
    if (m_Folder.Rename(cur.c_str(), done.c_str()) != 0) {
        logplat::DebuggerOutput("CLogService::RenameLogFile---rename Failed");
        return;
    }
    // The list follows the file only once it was really renamed.
    if (!m_LogFiles.empty() && m_LogFiles.back() == cur) {
        m_LogFileSet.erase(cur);
        m_LogFiles.back() = done;
        m_LogFileSet.insert(done);
    }
    std::snprintf(m_szCurFile, sizeof(m_szCurFile), "%s", done.c_str());
}

void CLogService::RotateFile() {
    CloseFile();
    RenameCurrentFile();
    if (OpenNewFile())
        ApplyRetention();
}

int CLogService::WriteFile(const char *pData, uint32_t dwLen) {
    yar::yar_guard file(&m_FileMutex);
    return WriteFileLocked(pData, dwLen);
}

int64_t CLogService::CurrentFileSize() {
    int64_t size = logplat::Seek(m_hFile, 0, logplat::kSeekEnd);
    return size < 0 ? 0 : size;
}

int CLogService::WriteFileLocked(const char *pData, uint32_t dwLen) {
    if (!m_bFile.load())
        return 0;
    if (m_bDirChanged) {
        CloseFile();
        m_bDirChanged = false;
    }
    if (m_hFile == logplat::kInvalidFile && !OpenNewFile())
        return 0;
    // The banner written while a file opens never rotates that file.
    int64_t size = m_bOpening ? 0 : CurrentFileSize();
    while (!m_bOpening && (uint64_t)size + dwLen > m_dwMaxFileSize) {
        uint64_t room = (uint64_t)size < m_dwMaxFileSize ? m_dwMaxFileSize - (uint64_t)size : 0;
        uint32_t dwCut = 0;
        if (room > 0) {
            const void *pLf = memrchr(pData, '\n', std::min<uint64_t>(room, dwLen));
            dwCut = pLf ? (uint32_t)(static_cast<const char *>(pLf) - pData) + 1 : 0;
        }
        // An empty file takes its first line even when that line alone is too long.
        if (dwCut == 0 && size == 0) {
            const void *pLf = std::memchr(pData, '\n', dwLen);
            dwCut = pLf ? (uint32_t)(static_cast<const char *>(pLf) - pData) + 1 : dwLen;
        }
        if (dwCut) {
            int iErr = AppendToFile(pData, dwCut);
            if (iErr && logplat::IsDiskFull(iErr)) {
                CloseFile();
                return 0;
            }
        }
        RotateFile();
        if (m_hFile == logplat::kInvalidFile)
            return 0;
        pData += dwCut;
        dwLen -= dwCut;
        size = CurrentFileSize();
    }
    if (dwLen)
        AppendToFile(pData, dwLen);
    return 1;
}

int CLogService::WriteRawText(const char *pText, int iLen) {
    if (!m_bCreated || !pText || iLen <= 0)
        return 0;
    return WriteFile(pText, (uint32_t)iLen);
}

void CLogService::ClearFileLists() {
    m_LogFiles.clear();
    m_LogFileSet.clear();
    m_ZipFiles.clear();
    m_ZipFileSet.clear();
}

bool CLogService::ZipUsable() {
    // Asked before the file mutex is taken: the zlib getter may take the controller's lock,
    // which a Fini holds while it stops this log.
    if (!CLogZip::IsAvailable())
        return false;
    CZlibAPI *pZlib = GetCoreGlobalCtrl()->GetZlibAPI();
    return pZlib && pZlib->IsLoaded() && pZlib->CompareVersion();
}

int CLogService::SetFileOutput(bool bOn, const char *pDir, DWORD dwSize, int iMode, bool bZip) {
    if (!bOn) {
        m_bFile.store(0);
        CloseFile();
        // Without a writer to take them, the files handed over are synced here.
        if (!WriterRunning())
            SyncHandedOver();
        m_Folder.Close();
        m_szLogDir[0] = '\0';
        m_dwMaxFileSize = 0;
        ClearFileLists();
        m_iLogMod = LOG_MODE_OFF;
        return 1;
    }
    int iPrevMode = m_iLogMod;
    m_bZipFine = bZip;
    m_iLogMod = iMode;
    if (!SetDirectory(pDir, dwSize)) {
        m_iLogMod = iPrevMode;
        return 0;
    }
    return 1;
}

int CLogService::SetDirectory(const char *pDir, DWORD dwSize) {
    if (pDir && std::strlen(pDir) > LOG_MAX_DIR_LEN) {
        SetError(MORVA_ERR_PARAM);
        return 0;
    }
    char szDir[LOG_PATH_FIELD] = {0};
    std::snprintf(szDir, sizeof(szDir), "%s", (pDir && pDir[0]) ? pDir : kDefaultLogDir);
    Utils_NormalizeDir(szDir);
    if (std::strcmp(szDir, m_szLogDir) != 0) {
        m_bDirChanged = true;
        ClearFileLists();
    }
    std::memcpy(m_szLogDir, szDir, sizeof(m_szLogDir));
    m_dwMaxFileSize = dwSize ? dwSize : LOG_DEFAULT_FILE_SIZE;
    yar::yar_log_folder::MakeLevels(szDir);
    const std::string prevFolder = m_Folder.IsOpen() ? m_Folder.Key() : std::string();
    const bool bOpened = m_Folder.Open(szDir);
    // The open file lies in the folder last taken; one swapped in under the same path is another.
    if (m_hFile != logplat::kInvalidFile && (!bOpened || m_Folder.Key() != prevFolder))
        m_bDirChanged = true;
    if (m_iLogMod == LOG_MODE_COVER || m_bZipFine) {
        if (!bOpened || (m_Folder.IsOwn() && !ScanDirectory())) {
            SetError(MORVA_ERR_PARAM);
            return 0;
        }
        if (m_Folder.IsOwn())
            ApplyRetention();
        else
            ClearFileLists();
    } else {
        ClearFileLists();
    }
    m_bFile.store(1);
    return 1;
}

bool CLogService::IsOwnName(const std::string &name, const char *pExt) const {
    size_t prefixLen = std::strlen(m_szPrefix);
    size_t limit = std::max(kShortNameLimit, prefixLen + kOwnNameTail + 1);
    return name.size() < limit && name.compare(0, prefixLen, m_szPrefix) == 0 && EndsWith(name, pExt);
}

bool CLogService::ScanDirectory() {
    std::vector<std::string> names;
    if (!m_Folder.ListFiles(&names))
        return false;
    std::vector<std::string> logs, zips;
    for (std::string &name : names) {
        if (IsOwnName(name, ".log") && !m_LogFileSet.count(name))
            logs.push_back(std::move(name));
        else if (IsOwnName(name, ".zip") && !m_ZipFileSet.count(name))
            zips.push_back(std::move(name));
    }
    std::sort(logs.begin(), logs.end());
    std::sort(zips.begin(), zips.end());
    for (std::string &path : logs) {
        m_LogFileSet.insert(path);
        m_LogFiles.push_back(std::move(path));
    }
    for (std::string &path : zips) {
        m_ZipFileSet.insert(path);
        m_ZipFiles.push_back(std::move(path));
    }
    return true;
}

void CLogService::ApplyRetention() {
    int iReserved = GetCoreGlobalCtrl()->GetLogFileReserved();
    int iKept = iReserved ? iReserved : kDefaultReserved;
    int iMaxLog, iMaxZip;
    if (m_iLogMod == LOG_MODE_COVER) {
        iMaxLog = m_bZipFine ? (int)kFilesPerArchive : iKept;
        iMaxZip = iKept;
    } else if (m_iLogMod == LOG_MODE_NOCOVER) {
        iMaxLog = m_bZipFine ? (int)kFilesPerArchive : kNoCoverMax;
        iMaxZip = kNoCoverMax;
    } else {
        return;
    }
    m_iMaxLogFileReserved = iMaxLog;
    m_iMaxZipFileReserved = iMaxZip;
    if (!m_Folder.IsOwn())
        return;

    while (m_LogFiles.size() > (size_t)iMaxLog) {
        if (m_bZipFine && ZipOldest(kFilesPerArchive))
            continue;
        if (m_iLogMod == LOG_MODE_COVER) {
            while (m_LogFiles.size() > (size_t)iMaxLog) {
                m_Folder.RemoveOwnFile(m_LogFiles.front().c_str());
                m_LogFileSet.erase(m_LogFiles.front());
                m_LogFiles.pop_front();
            }
        }
        break;  // NoCover without a working zip keeps its files
    }
    if (m_iLogMod == LOG_MODE_COVER) {
        while (m_ZipFiles.size() > (size_t)iMaxZip) {
            m_Folder.RemoveOwnFile(m_ZipFiles.front().c_str());
            m_ZipFileSet.erase(m_ZipFiles.front());
            m_ZipFiles.pop_front();
        }
    }
}

bool CLogService::ZipOldest(size_t maxPerArchive) {
    if (m_LogFiles.empty())
        return false;
    std::string zipName = ZipNameFor(m_LogFiles.front());
    // Never the file being written, which is the newest entry.
    size_t count = std::min(maxPerArchive, m_LogFiles.size() - 1);
    if (count == 0)
        return false;
    // Only a regular file of this user with one link goes in. One that is missing, or refused,
    // leaves the list and stays on the disk as it is; the batch goes on without it.
    std::vector<CLogZip::Source> taken;
    for (size_t i = 0; i < count; i++) {
        const std::string &name = m_LogFiles[i];
        yar::yar_log_folder::FileState state;
        yar::yar_fd file(m_Folder.OpenOwnFile(name.c_str(), O_RDONLY, &state));
        if (file.get() >= 0)
            taken.push_back(CLogZip::Source{name, std::move(file)});
    }
    // The sources are deleted only after the archive was closed successfully, so a failed zip
    // loses no log file.
    if (!taken.empty() && !CLogZip::ZipFiles(m_Folder, zipName, taken)) {
        m_bZipFine = false;
        return false;
    }
    for (const CLogZip::Source &src : taken)
        m_Folder.Remove(src.name.c_str());
    for (size_t i = 0; i < count; i++) {
        m_LogFileSet.erase(m_LogFiles.front());
        m_LogFiles.pop_front();
    }
    if (!taken.empty() && m_iLogMod == LOG_MODE_COVER && !m_ZipFileSet.count(zipName)) {
        m_ZipFiles.push_back(zipName);
        m_ZipFileSet.insert(zipName);
    }
    return true;
}

}  // namespace Vorezi
