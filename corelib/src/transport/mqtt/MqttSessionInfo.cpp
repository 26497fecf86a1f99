// Settings of a server session (SetInfo), its keys, and payload decryption.
#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "Utils/Utils.h"
#include "crypto/CryptoProvider.h"
#include "internal/MorvaInternal.h"
#include "transport/mqtt/MqttServerSession.h"

namespace Vorezi {

namespace {

// A SESSIONKEY or SESSIONKEY_AND_IV record is always this long: 64 key characters plus 33 bytes,
// laid out as 1 + 16 + 16 or as 32 + 1 depending on the command.
constexpr DWORD kKeyRecordLen = 97;
// The key text is copied as is and then terminated, so szSessionKey must hold kKeyTextLen + 1
// characters.
constexpr DWORD kKeyTextLen = 64;
constexpr DWORD kIVLen = 16;
// The algorithm byte for which SetSessionKey also reads a second key and an IV from the record.
constexpr BYTE kAlgorithmWithIV = 1;

// Logs the length check that failed and returns SetInfo's error value, so each caller can return
// the result directly.
int WrongLength(int iIndex, const char *pName, DWORD dwLength, int iLimit) {
    LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SetInfo, %s, iBufLen[%d], Limit:[%d]", iIndex, pName,
                    int(dwLength), iLimit);
    return -1;
}

}  // namespace

// Routes one command to its setter. Returns 0 on success and -1 on a null pData or a wrong length.
// A command it does not know is only logged and still returns 0.
int CMqttServerSession::SetInfo(DWORD dwCommand, void *pData, DWORD dwLength) {
    if (!pData)
        return -1;
    const BYTE *pBytes = static_cast<const BYTE *>(pData);
    switch (dwCommand) {
    case MQTT_CMD_SETINFO_SESSIONKEY: return SetSessionKey(pBytes, dwLength);
    case MQTT_CMD_SETINFO_ALIVE_TIMEOUT: return SetAliveTimeout(pBytes, dwLength);
    case MQTT_CMD_SETINFO_SESSIONKEY_AND_IV: return SetSessionKeyAndIV(pBytes, dwLength);
    // For this command pData is the authenticator object itself, not a byte record, and dwLength
    // is not checked.
    case MQTT_CMD_SETINFO_AUTHENTICATOR: return SetAuthenticator(static_cast<CMqttAuthenticator *>(pData));
    case MQTT_CMD_SETINFO_UNCRYPFILTER: return SetUncrypFilter(static_cast<const char *>(pData), dwLength);
    case MQTT_CMD_SETINFO_WILL_DELIVERED: {
        int32_t iValue = 0;
        if (dwLength != sizeof(iValue))
            return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_WILL_DELIVERED", dwLength, int(sizeof(iValue)));
        // Copying with memcpy instead of casting reads the 4 bytes whatever the alignment of
        // pData.
        std::memcpy(&iValue, pBytes, sizeof(iValue));
        // Any nonzero value counts as delivered.
        m_bWillDelivered = iValue;
        return 0;
    }
    case MQTT_CMD_SETINFO_KEY2_AND_IV: {
        // These are raw bytes, not hex: the first 16 are the second key and the next 16 the IV.
        if (dwLength != 2 * kIVLen)
            return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_KEY2_AND_IV", dwLength, int(2 * kIVLen));
        // m_InfoLock guards m_Keys. GetKeys copies them under the same lock, so a reader never
        // sees a new second key paired with an old IV.
        std::lock_guard<std::mutex> guard(m_InfoLock);
        std::memcpy(m_Keys.bySecondKey, pBytes, kIVLen);
        std::memcpy(m_Keys.byIV, pBytes + kIVLen, kIVLen);
        m_Keys.bIVSet = 1;
        return 0;
    }
    default:
        LogModule_Write(LOG_LEVEL_INF, "[%d]CMqttServerSession::SetInfo, dwCommand:%d not support!", GetMemberIndex(),
                        int(dwCommand));
        return 0;
    }
}

// Record layout: 64 key characters, then the algorithm byte at offset 64. With algorithm 1, a
// 16-byte second key follows at 65 and a 16-byte IV at 81. With any other algorithm the last 32
// bytes are ignored, and bIVSet and the IV fields keep their earlier values.
int CMqttServerSession::SetSessionKey(const BYTE *pData, DWORD dwLength) {
    if (dwLength != kKeyRecordLen)
        return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_SESSIONKEY", dwLength, 65);
    std::lock_guard<std::mutex> guard(m_InfoLock);
    std::memcpy(m_Keys.szSessionKey, pData, kKeyTextLen);
    m_Keys.szSessionKey[kKeyTextLen] = '\0';
    m_Keys.byAlgorithm = pData[kKeyTextLen];
    if (m_Keys.byAlgorithm == kAlgorithmWithIV) {
        std::memcpy(m_Keys.bySecondKey, pData + kKeyTextLen + 1, kIVLen);
        std::memcpy(m_Keys.byIV, pData + kKeyTextLen + 1 + kIVLen, kIVLen);
        m_Keys.bIVSet = 1;
    }
    // bKeySet is the flag SendPublish tests before it will encrypt.
    m_Keys.bKeySet = 1;
    return 0;
}

// Key text, then 32 hexadecimal characters for the second key and IV, then the algorithm.
int CMqttServerSession::SetSessionKeyAndIV(const BYTE *pData, DWORD dwLength) {
    if (dwLength != kKeyRecordLen)
        return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_SESSIONKEY_AND_IV", dwLength, 65);
    BYTE byIV[kIVLen] = {};
    // Each pair of hex characters becomes one byte, so 32 characters fill the 16 bytes exactly.
    // Decoding happens before the lock is taken, so the lock covers only the copies.
    HexStringToByteArray(reinterpret_cast<const char *>(pData + kKeyTextLen), int(2 * kIVLen), byIV, int(kIVLen));
    std::lock_guard<std::mutex> guard(m_InfoLock);
    std::memcpy(m_Keys.szSessionKey, pData, kKeyTextLen);
    m_Keys.szSessionKey[kKeyTextLen] = '\0';
    // Here one 16-byte value serves as both the second key and the IV.
    std::memcpy(m_Keys.bySecondKey, byIV, kIVLen);
    std::memcpy(m_Keys.byIV, byIV, kIVLen);
    m_Keys.bIVSet = 1;
    // The algorithm byte comes after the hex, at offset 96, the record's last byte.
    m_Keys.byAlgorithm = pData[kKeyTextLen + 2 * kIVLen];
    m_Keys.bKeySet = 1;
    return 0;
}

int CMqttServerSession::SetAliveTimeout(const BYTE *pData, DWORD dwLength) {
    DWORD dwTimeout = 0;
    if (dwLength != sizeof(dwTimeout))
        return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_ALIVE_TIMEOUT", dwLength, int(sizeof(dwTimeout)));
    std::memcpy(&dwTimeout, pData, sizeof(dwTimeout));
    // The new limit counts from a zeroed counter, so time already counted under the old limit does
    // not count against the new one.
    m_dwLimitCnt = LimitCount(dwTimeout, m_Param.dwHeartbeatInterval);
    m_dwRecvTimeOutCnt = 0;
    return 0;
}

int CMqttServerSession::SetUncrypFilter(const char *pData, DWORD dwLength) {
    // Accepts lengths from 0 to MQTT_FIELD_LEN inclusive. The terminator written at index dwLength
    // means the buffer must hold MQTT_FIELD_LEN + 1 characters.
    if (dwLength > MQTT_FIELD_LEN)
        return WrongLength(GetMemberIndex(), "MQTT_CMD_SETINFO_UNCRYPFILTER", dwLength, int(MQTT_FIELD_LEN));
    std::lock_guard<std::mutex> guard(m_InfoLock);
    std::memcpy(m_szUncrypFilter, pData, dwLength);
    m_szUncrypFilter[dwLength] = '\0';
    return 0;
}

int CMqttServerSession::SetAuthenticator(CMqttAuthenticator *pAuthenticator) {
    MQTT_LOG_DETAIL_LINE("[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_AUTHENTICATOR, m_pAuthenticator[0x%x]",
                         GetMemberIndex(), MORVA_PTR_ARG(pAuthenticator));
    // The session's pointer now holds pAuthenticator, and any authenticator it held before is
    // released.
    m_pAuthenticator.reset(pAuthenticator);
    return 0;
}

// Returns 1 when the link enlarged its buffers. Returns 0 when there is no open link or the
// enlarge failed, and the Interim caller treats 0 as failure.
int CMqttServerSession::SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult) {
    if (!m_pLink || !m_bLinkOpen.load()) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SetBuffSize Failed, dwSndMult[%d], dwRcvMult[%d]",
                        GetMemberIndex(), int(dwSndMult), int(dwRcvMult));
        return 0;
    }
    return m_pLink->EnlargeBufferSize(dwSndMult, dwRcvMult) ? 1 : 0;
}

// A static form for callers that hold only a void pointer. pSession must point to a
// CMqttServerSession, and a null pointer gives -1.
int CMqttServerSession::SetInfoProxy(DWORD dwCommand, void *pData, DWORD dwLength, void *pSession) {
    if (!pSession) {
        LogModule_Write(LOG_LEVEL_ERR, "CMqttServerSession::SetInfoProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession *>(pSession)->SetInfo(dwCommand, pData, dwLength);
}

// The same static forwarding for SendToClient, returning its byte count or -1.
int CMqttServerSession::SendToClientProxy(BYTE byHeader, const BYTE *pData, DWORD dwLength, void *pSession) {
    if (!pSession) {
        LogModule_Write(LOG_LEVEL_ERR, "CMqttServerSession::SendToClientProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession *>(pSession)->SendToClient(byHeader, pData, dwLength);
}

// One call of the crypto provider with the session's algorithm, key and IV; count padding.
int CMqttServerSession::RunCipher(int bEncrypt, const BYTE *pIn, DWORD dwInLen, BYTE *pOut, DWORD dwOutSize,
                                  DWORD *pOutLen) {
    // The cipher works on a copy of the keys taken under m_InfoLock, so it runs without holding
    // that lock, and a concurrent SetInfo cannot change the key or IV partway through a call.
    const Keys keys = GetKeys();
    MORVA_CRYPTO_PARAM param = {};
    param.byCryptoType = keys.byAlgorithm;
    param.iTag = GetMemberIndex();
    param.pKey = reinterpret_cast<const BYTE *>(keys.szSessionKey);
    // When no IV has been set, the provider receives a null pointer.
    param.pIv = keys.bIVSet ? keys.byIV : nullptr;
    param.pInputData = pIn;
    param.dwInputDataLen = dwInLen;
    param.pOutputData = pOut;
    param.dwOutputDataSize = dwOutSize;
    param.pOutputDataLen = pOutLen;
    param.byPaddingType = CRYPTO_PADDING_COUNT;
    // A nonzero bEncrypt encrypts and zero decrypts. The callers treat a nonzero return as
    // success.
    return bEncrypt ? CCryptoProvider::Encrypt(&param) : CCryptoProvider::Decrypt(&param);
}

CMqttServerSession::Keys CMqttServerSession::GetKeys() {
    std::lock_guard<std::mutex> guard(m_InfoLock);
    return m_Keys;
}

// Decrypts *pLen bytes at dwOffset of the frame into a copy of its buffer, at the same place; the
// copy replaces the frame's buffer and *pLen becomes the plaintext length.
CMqttServerSession::DecryptResult CMqttServerSession::DecryptPart(MqttFrame &frame, DWORD dwOffset, DWORD *pLen) {
    // Decrypting into a copy leaves the frame's buffer untouched if allocation or the cipher
    // fails. Bytes outside the decrypted range pass into the copy unchanged.
    std::unique_ptr<CBuffer> pCopy(new (std::nothrow) CBuffer(*frame.pData));
    if (!pCopy || !pCopy->IsValid()) {
        SetError(MORVA_ERR_ALLOC);
        return DECRYPT_NO_MEMORY;
    }
    DWORD dwOutLen = 0;
    // The output room runs from dwOffset to the end of the copy, which is the same length as the
    // original buffer.
    if (!RunCipher(0, frame.pData->GetData() + dwOffset, *pLen, pCopy->GetData() + dwOffset,
                   pCopy->GetLength() - dwOffset, &dwOutLen) ||
        dwOutLen > *pLen) {
        SetError(MORVA_ERR_CHAR_ENCODE);
        return DECRYPT_FAILED;
    }
    // The original buffer is released here, once decryption has succeeded.
    frame.pData = std::move(pCopy);
    *pLen = dwOutLen;
    return DECRYPT_OK;
}

}  // namespace Vorezi
