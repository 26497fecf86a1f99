// Entry points of the log service: the global-log writers and the per-instance operations.
#include "Module/Log/LogModule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Module/Log/LogService.h"

namespace Vorezi {

namespace {

// The fixed source file and line that LogModule_Write and LogModule_WriteDebug hand on as their
// position. A line from either reaches the external callback with this pair instead of the
// caller's own.
constexpr const char kWriteSource[] = "..\\..\\src\\Module\\Log\\LogModule";
constexpr int kWriteLine = 2987;
// Room for the formatted positional text, not counting its terminator. A text of exactly 1021
// characters fits. One of 1022 makes vsnprintf report 1022 against a buffer of 1022, so the writer
// returns -7.
constexpr int kMaxPosText = 1021;
constexpr int kMaxRawText = 1022;
constexpr int kErrTooLong = -7;
constexpr int kErrNoInstance = -6;
constexpr char kDefaultDir[] = "./sdklog/";

// Formats into buf; the length, or -1 when formatting failed or did not fit.
int FormatInto(char *buf, size_t size, const char *pFormat, va_list args) {
    // vsnprintf returns the length the full text would need, so n >= size means the text was
    // clipped. A clipped text is refused rather than written in part.
    int n = std::vsnprintf(buf, size, pFormat, args);
    return (n < 0 || (size_t)n >= size) ? -1 : n;
}

// Runs fn on the global log, pinned for the call; 0 when there is none.
template <typename Fn>
int WithGlobalLog(Fn fn) {
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    // The service is put back only when it was taken. fn's result goes back unchanged, and no
    // global log gives 0.
    CLogService *pLog = pCtrl->TakeLogService();
    if (!pLog)
        return 0;
    int iResult = fn(pLog);
    pCtrl->PutLogService();
    return iResult;
}

int WriteGlobal(int iLevel, const char *pText) {
    return WithGlobalLog([&](CLogService *pLog) { return pLog->WriteLog(iLevel, pText); });
}

// The text is formatted before anything looks at the level, so a text over the limit is -7
// whether or not a line of its level would be written.
int WritePosV(int iLevel, const char *pFile, int iLine, const char *pFormat, va_list args) {
    char szText[kMaxPosText + 1];
    // A format error and a text over the limit both come back as -7.
    if (FormatInto(szText, sizeof(szText), pFormat, args) < 0)
        return kErrTooLong;
    return LogModule_WritePosText(iLevel, pFile, iLine, szText);
}

}  // namespace

int LogModule_WriteWithPos(int iLevel, const char *pFile, int iLine, const char *pFormat, ...) {
    va_list args;
    va_start(args, pFormat);
    int iResult = WritePosV(iLevel, pFile, iLine, pFormat, args);
    va_end(args);
    return iResult;
}

bool LogModule_Takes(int iLevel) {
    // A set callback makes every level count as taken, without asking the global log's level.
    // Without a global log the answer is false.
    if (GetCoreGlobalCtrl()->HasOutputLogCallBack())
        return true;  // the external callback takes every line
    return WithGlobalLog([&](CLogService *pLog) { return pLog->Accepts(iLevel) ? 1 : 0; }) != 0;
}

int LogModule_WritePosText(int iLevel, const char *pFile, int iLine, const char *pText) {
    if (!pText)
        return 0;
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    // With a callback set, the line goes only to the callback, never to the global log's outputs.
    // The result is 0 even though the line was delivered.
    if (pCtrl->HasOutputLogCallBack()) {
        pCtrl->OutputLogCallBack(iLevel, pFile, iLine, pText);
        return 0;
    }
    return WriteGlobal(iLevel, pText);
}

// The positional writer's limit and result, without formatting the text a second time.
int LogModule_Write(int iLevel, const char *pFormat, ...) {
    va_list args;
    va_start(args, pFormat);
    int iResult = WritePosV(iLevel, kWriteSource, kWriteLine, pFormat, args);
    va_end(args);
    return iResult;
}

int LogModule_WriteDebug(DWORD dwCategory, const char *pFormat, ...) {
    if (!GetCoreGlobalCtrl()->IsDebugCategoryEnabled(dwCategory))
        return 0;
    // LogModule_Write's source and result.
    va_list args;
    va_start(args, pFormat);
    int iResult = WritePosV(LOG_LEVEL_DBG, kWriteSource, kWriteLine, pFormat, args);
    va_end(args);
    return iResult;
}

int LogModule_WriteRaw(const char *pFormat, ...) {
    // Room for the text, CR LF and the terminator.
    char szText[kMaxRawText + 3];
    va_list args;
    va_start(args, pFormat);
    // Writes at most 1022 characters and a terminator. n is still the full length the text would
    // need, so it is clamped just below.
    int n = std::vsnprintf(szText, kMaxRawText + 1, pFormat, args);
    va_end(args);
    if (n < 0)
        return 0;
    if (n > kMaxRawText)
        n = kMaxRawText;
    // CR LF is added only to a text of 2 to 1021 characters. With n = 1021, CR goes to 1021, LF to
    // 1022 and the terminator to 1023, inside the 1025-byte buffer. A clipped 1022-character text,
    // or one of 0 or 1 character, goes out as it is. WriteRawText refuses a length of 0.
    if (n >= 2 && n <= kMaxRawText - 1) {
        szText[n++] = '\r';
        szText[n++] = '\n';
        szText[n] = '\0';
    }
    return WithGlobalLog([&](CLogService *pLog) { return pLog->WriteRawText(szText, n); });
}

CLogService *LogModule_Create() {
    CLogService *pLog = new (std::nothrow) CLogService;
    if (!pLog)
        return nullptr;
    // A negative result from registration frees the instance, so the caller never holds one the
    // controller does not know.
    if (GetCoreGlobalCtrl()->RegisterLogService(pLog) < 0) {
        delete pLog;
        return nullptr;
    }
    return pLog;
}

void LogModule_Destroy(CLogService *pLog) {
    if (!pLog)
        return;
    // The controller drops the instance before it is freed.
    GetCoreGlobalCtrl()->UnRegisterLogService(pLog);
    delete pLog;
}

int LogModule_EnableOutput(CLogService *pLog, int iOutput, const char *pDir, DWORD dwSize, int iMode) {
    return pLog ? pLog->EnableOutput(iOutput, pDir, dwSize, iMode) : 0;
}

int LogModule_DisableOutput(CLogService *pLog, int iOutput) {
    return pLog ? pLog->DisableOutput(iOutput) : 0;
}

int LogModule_SetLogLevel(CLogService *pLog, int iLevel) {
    // A null instance gives -6 here and in LogModule_GetLogLevel, not the 0 of the other
    // operations.
    if (!pLog)
        return kErrNoInstance;
    pLog->SetLogLevel(iLevel);
    return 1;
}

int LogModule_GetLogLevel(CLogService *pLog) {
    return pLog ? pLog->GetLogLevel() : kErrNoInstance;
}

int LogModule_SetLogFile(CLogService *pLog, int iLevel, const char *pDir, int iMode, int iCfgIndex) {
    return pLog ? pLog->SetLogFile(iLevel, pDir, iMode, iCfgIndex) : 0;
}

int LogModule_SetLogParam(CLogService *pLog, int bEnable, int iLevel, const char *pDir, int iMode) {
    return pLog ? pLog->SetLogParam(bEnable, iLevel, pDir, iMode) : 0;
}

int LogModule_SetDebugOutput(CLogService *pLog, int bOn) {
    if (!pLog)
        return 0;
    pLog->SetDebugOutput(bOn);
    return 1;
}

int LogModule_SetLogCallBack(CLogService *pLog, int iLevel, LOG_CALLBACK fnCallBack, void *pUser) {
    // The level is checked before the instance. A bad level fails with a parameter error even for
    // a null instance. A good level with a null instance returns 1 and changes nothing.
    if (iLevel < LOG_LEVEL_DISABLE || iLevel > LOG_LEVEL_INF) {
        SetError(MORVA_ERR_PARAM);
        return 0;
    }
    if (pLog)
        pLog->SetLogCallBack(iLevel, fnCallBack, pUser);
    return 1;
}

int LogModule_SetFileOpenCallBack(CLogService *pLog, LOG_FILE_OPEN_CALLBACK fnCallBack, void *pUser) {
    if (!pLog)
        return 0;
    pLog->SetFileOpenCallBack(fnCallBack, pUser);
    return 1;
}

int LogModule_SetPrefix(CLogService *pLog, const char *pPrefix) {
    if (!pLog)
        return 0;
    pLog->SetPrefix(pPrefix);
    return 1;
}

int LogModule_SetHeadText(CLogService *pLog, const char *pText) {
    if (!pLog)
        return 0;
    pLog->SetHeadText(pText);
    return 1;
}

const char *LogModule_GetLogDir(CLogService *pLog) {
    return pLog ? pLog->GetLogDir() : nullptr;
}

int LogModule_IsUseCfgFile(CLogService *pLog) {
    return pLog ? pLog->IsUseCfgFile() : 0;
}

int LogModule_PrintLogParam(CLogService *pLog) {
    if (!pLog)
        return 0;
    pLog->PrintLogParam();
    return 1;
}

int LogModule_WriteText(CLogService *pLog, const char *pText) {
    if (!pLog || !pText)
        return 0;
    // The length comes from strlen, so an empty text reaches WriteRawText as 0 and gives 0.
    return pLog->WriteRawText(pText, (int)std::strlen(pText));
}

int LogModule_GetDefaultDir(char *pBuf, int iSize) {
    int iLen = (int)std::strlen(kDefaultDir);
    // The buffer must be longer than the text so the terminator fits. For "./sdklog/", 9
    // characters, iSize must be at least 10.
    if (!pBuf || iSize <= iLen)
        return 0;
    std::memcpy(pBuf, kDefaultDir, iLen + 1);  // terminated: callers hand it straight to hosts
    return 1;
}

}  // namespace Vorezi
