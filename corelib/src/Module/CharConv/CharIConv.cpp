/*
 * Converts text between encodings given by number. A conversion callback registered with the
 * global control takes precedence; otherwise the numbers become encoding names, the iconv library
 * is loaded on first use, and a CCharIConv opens a descriptor, converts in one call and closes it.
 * LoadLib and UnloadLib change the shared library handle and its three function pointers under the
 * control's iconv lock, while Open, Convert and Close read the pointers without it, gated by
 * m_bLoad. Calls must go LoadLib, Open, Convert, Close; the destructor closes a descriptor left
 * open.
 */
#include "Module/CharConv/CharIConv.h"

#include <cstdio>

#include "GlobalCtrl/CoreGlobalCtrl.h"
#include "Utils/DependLibLoader.h"
#include "Module/Log/LogModule.h"
#include "yar/yar_dso.h"
#include "yar/yar_error.h"

namespace Vorezi {

// Shared by every CCharIConv; m_bLoad is set last with release order and read first with acquire,
// so a reader that sees 1 also sees the three pointers.
std::atomic<DWORD> CCharIConv::m_bLoad{0};
void *CCharIConv::m_hLib = nullptr;
std::atomic<CCharIConv::FnOpen> CCharIConv::m_fnOpen{nullptr};
std::atomic<CCharIConv::FnConvert> CCharIConv::m_fnConvert{nullptr};
std::atomic<CCharIConv::FnClose> CCharIConv::m_fnClose{nullptr};

namespace {

// The value iconv_open returns on failure, also used to mark an object with no open descriptor.
const void *const kNoDescriptor = reinterpret_cast<void *>(-1);

// GNU libiconv exports prefixed names; glibc, which Debian ships in its place, the plain ones.
// A set is taken only as a whole so that functions of two libraries never mix.
const char *const kNameSets[][3] = {
    {"libiconv_open", "libiconv", "libiconv_close"},
    {"iconv_open", "iconv", "iconv_close"},
};

// Indexed by type minus 1 in CharEncodeIntToName, so the fixed types must start at 1 and follow
// this order.
const char *const kFixedNames[] = {"GB18030", "GBK", "BIG5", "SHIFT_JIS", "EUC-KR", "UTF-8"};

}  // namespace

int CharEncodeIntToName(DWORD dwEncodeType, char *pEncode) {
    if (!pEncode)
        return 0;
    if (dwEncodeType >= CHAR_ENCODE_GB18030 && dwEncodeType <= CHAR_ENCODE_UTF8) {
        std::snprintf(pEncode, CHAR_ENCODE_NAME_LEN, "%s", kFixedNames[dwEncodeType - 1]);
        return 1;
    }
    if (dwEncodeType >= CHAR_ENCODE_ISO_8859_1 && dwEncodeType <= CHAR_ENCODE_ISO_8859_15) {
        // The part number is the type minus 6; the name takes at most CHAR_ENCODE_NAME_LEN bytes,
        // which the caller's buffer must hold.
        std::snprintf(pEncode, CHAR_ENCODE_NAME_LEN, "%s-%d", "ISO-8859", (int)dwEncodeType - 6);
        return 1;
    }
    LogModule_Write(LOG_LEVEL_ERR, "CharEncodeFromIntToChar, Invalid pEncode[0x%X]", MORVA_PTR_ARG(pEncode));
    // No error code is set here; callers set their own.
    return 0;
}

static int FailConversion(const char *pWhat, DWORD dwIn, DWORD dwOut, int iError) {
    LogModule_Write(LOG_LEVEL_ERR, "CharEncodeFromIntToChar, %s, dwInEncodeType[%d], dwOutEncodeType[%d]", pWhat,
                    (int)dwIn, (int)dwOut);
    SetError(iError);
    // Always 0, so callers return its result directly.
    return 0;
}

int CharEncodeFromIntToChar(const char *pInput, DWORD dwInputLen, DWORD dwInEncodeType, char *pOutput,
                            DWORD dwOutputSize, DWORD dwOutEncodeType) {
    // Empty input succeeds without touching the output.
    if (dwInputLen == 0)
        return 1;
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    if (CHAR_CONVERT_CALLBACK fnConvert = pCtrl->GetCharConvertCallBack()) {
        int iRet = fnConvert(pInput, dwInputLen, dwInEncodeType, pOutput, dwOutputSize, dwOutEncodeType);
        // Any non-negative callback result is success; how much was written is not passed back.
        if (iRet >= 0)
            return 1;
        LogModule_Write(LOG_LEVEL_ERR,
                        "CharEncodeFromIntToChar, fnConvertFun Failed, iRet[%d], pInput[0x%X], dwInputLen[%d], "
                        "dwInEncodeType[%d]",
                        iRet, MORVA_PTR_ARG(pInput), (int)dwInputLen, (int)dwInEncodeType);
        SetError(MORVA_ERR_PARAM);
        return 0;
    }

    // One descriptor per call; nothing is kept between conversions.
    CCharIConv conv;
    char szIn[CHAR_ENCODE_NAME_LEN];
    char szOut[CHAR_ENCODE_NAME_LEN];
    if (!CharEncodeIntToName(dwInEncodeType, szIn) || !CharEncodeIntToName(dwOutEncodeType, szOut))
        return FailConversion("CharEncodeFromIntToChar Failed", dwInEncodeType, dwOutEncodeType,
                              MORVA_ERR_CHAR_ENCODE);
    if (!CCharIConv::LoadLib())
        return FailConversion("LoadLib Failed", dwInEncodeType, dwOutEncodeType, MORVA_ERR_ALLOC);
    if (!conv.Open(szOut, szIn))
        return FailConversion("Open Failed", dwInEncodeType, dwOutEncodeType, MORVA_ERR_ALLOC);

    // iconv takes non-const input pointers but only reads the bytes; pIn and inLeft are advanced
    // past what was converted.
    char *pIn = const_cast<char *>(pInput);
    size_t inLeft = dwInputLen;
    char *pOut = pOutput;
    size_t outLeft = dwOutputSize;
    // One call, so the output is not terminated here and the caller learns nothing of how much was
    // used.
    size_t ret = conv.Convert(&pIn, &inLeft, &pOut, &outLeft);
    conv.Close();
    // Every failed conversion (invalid or cut input bytes, no room left) is 41; 11 names only
    // an encoding number outside the table.
    if (ret == (size_t)-1)
        return FailConversion("Convert Failed", dwInEncodeType, dwOutEncodeType, MORVA_ERR_ALLOC);
    return 1;
}

int CCharIConv::LoadLib() {
    // Fast path without the lock; the second check under the lock stops two threads from loading
    // the library twice.
    if (m_bLoad.load(std::memory_order_acquire))
        return 1;
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    if (!pCtrl->LibiconvLibLock()) {
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    if (m_bLoad.load(std::memory_order_acquire)) {
        pCtrl->LibiconvLibUnlock();
        LogModule_Write(LOG_LEVEL_DBG, "CCharIConv::LoadLib, m_bLoad is True");
        return 1;
    }
    // A handle left over while m_bLoad is 0 is refused rather than overwritten.
    if (m_hLib) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::LoadLib, m_hLib[%d] != YAR_INVALID_HANDLE",
                        (int)MORVA_PTR_ARG(m_hLib));
        pCtrl->LibiconvLibUnlock();
        return 0;
    }
    void *hLib = pCtrl->LoadDSo(BASE_DLL_ICONV);
    if (!hLib) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::LoadLib, LoadDSo Failed, syserror[%d]", YAR_GetSystemLastError());
        SetError(MORVA_ERR_LOAD_ICONV);
        pCtrl->LibiconvLibUnlock();
        return 0;
    }

    // Resolve everything before publishing: readers use the pointers without the mutex as soon
    // as m_bLoad is set, so a partial binding must never become visible.
    FnOpen fnOpen = nullptr;
    FnConvert fnConvert = nullptr;
    FnClose fnClose = nullptr;
    // The first set whose three names all resolve wins; if none does, the last set's partial
    // results are rejected below and the library is unloaded.
    for (const auto &names : kNameSets) {
        fnOpen = reinterpret_cast<FnOpen>(YAR_GetDsoSym(hLib, names[0]));
        fnConvert = reinterpret_cast<FnConvert>(YAR_GetDsoSym(hLib, names[1]));
        fnClose = reinterpret_cast<FnClose>(YAR_GetDsoSym(hLib, names[2]));
        if (fnOpen && fnConvert && fnClose)
            break;
    }
    if (!fnOpen || !fnConvert || !fnClose) {
        SetError(MORVA_ERR_LOAD_ICONV);
        YAR_UnloadDSo(hLib);
        pCtrl->LibiconvLibUnlock();
        return 0;
    }
    m_hLib = hLib;
    m_fnOpen.store(fnOpen, std::memory_order_relaxed);
    m_fnConvert.store(fnConvert, std::memory_order_relaxed);
    m_fnClose.store(fnClose, std::memory_order_relaxed);
    m_bLoad.store(1, std::memory_order_release);
    pCtrl->LibiconvLibUnlock();
    return 1;
}

int CCharIConv::UnloadLib() {
    CCoreGlobalCtrlBase *pCtrl = GetCoreGlobalCtrl();
    if (!pCtrl->LibiconvLibLock()) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::UnloadLib, LibiconvLibLock Failed");
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    // Not loaded counts as success.
    if (!m_bLoad.load(std::memory_order_acquire)) {
        pCtrl->LibiconvLibUnlock();
        LogModule_Write(LOG_LEVEL_INF, "CCharIConv::UnloadLib, m_bLoad is False");
        return 1;
    }
    // A failed unload keeps the library published, so open descriptors stay usable.
    if (YAR_UnloadDSo(m_hLib) != 0) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::UnloadLib, YAR_UnloadDSo Failed, m_hLib[%d], syserror[%d]",
                        (int)MORVA_PTR_ARG(m_hLib), YAR_GetSystemLastError());
        pCtrl->LibiconvLibUnlock();
        SetError(MORVA_ERR_ALLOC);
        return 0;
    }
    m_bLoad.store(0, std::memory_order_release);
    m_hLib = nullptr;
    m_fnOpen.store(nullptr);
    m_fnConvert.store(nullptr);
    m_fnClose.store(nullptr);
    pCtrl->LibiconvLibUnlock();
    return 1;
}

CCharIConv::~CCharIConv() {
    Close();
}

int CCharIConv::Open(const char *pToCode, const char *pFromCode) {
    // Open fails with 0 until LoadLib has succeeded.
    FnOpen fnOpen = m_bLoad.load(std::memory_order_acquire) ? m_fnOpen.load(std::memory_order_relaxed) : nullptr;
    if (!fnOpen) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen == NULL");
        return 0;
    }
    m_hIconv = fnOpen(pToCode, pFromCode);
    // On failure m_hIconv keeps the failure value, so Convert and Close skip it.
    if (m_hIconv == kNoDescriptor) {
        LogModule_Write(LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen Failed");
        return 0;
    }
    return 1;
}

size_t CCharIConv::Convert(char **ppInput, size_t *pInputLeft, char **ppOutput, size_t *pOutputLeft) {
    FnConvert fnConvert =
        m_bLoad.load(std::memory_order_acquire) ? m_fnConvert.load(std::memory_order_relaxed) : nullptr;
    // Same failure value as iconv itself, so callers check one result.
    if (!fnConvert || m_hIconv == kNoDescriptor)
        return (size_t)-1;
    return fnConvert(m_hIconv, ppInput, pInputLeft, ppOutput, pOutputLeft);
}

void CCharIConv::Close() {
    // Close can be called any number of times; after the first, the descriptor is marked closed.
    if (m_hIconv == kNoDescriptor)
        return;
    FnClose fnClose = m_bLoad.load(std::memory_order_acquire) ? m_fnClose.load(std::memory_order_relaxed) : nullptr;
    // With the library unloaded meanwhile, the descriptor is only forgotten.
    if (fnClose)
        fnClose(m_hIconv);
    m_hIconv = const_cast<void *>(kNoDescriptor);
}

}  // namespace Vorezi
