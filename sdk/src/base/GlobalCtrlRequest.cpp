// Device requests of the controller: the one road every request takes (find the device, fetch
// its random string where secrets go, let every service send, wait for the answer, copy its data,
// map its code to the last error) and what differs per request.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/GlobalCtrl.h"
#include "module/device/DeviceCommands.h"
#include "module/device/Service.h"
#include "utils/SdkLog.h"
#include "yar/yar_string.h"
#include "yar/yar_time.h"

namespace ZEVA {

namespace {

// Upper bound on one sleep in WaitDevResponse. The last sleep is cut to the time left, so the wait
// never runs past the deadline by a whole step.
constexpr uint32_t POLL_MS = 100;

// Maps the code a receive thread leaves in m_iDevResponse to a last error and a log line.
// ParseDevResponse scans it in order, and only code 1 counts as success. Any code not listed here
// falls through to the device time-out error.
const struct {
    int iCode;
    // Set as the last error whenever the row matches, ZEVA_NOERROR included.
    uint32_t dwError;
    // Logged through a "%s" format, so its text is never read as a format.
    const char *pLine;
} kAnswerCodes[] = {
    {0, ZEVA_ERR_DEVICE_DENY, "[CGlobalCtrl::ParseDevResponse] Device deny!"},
    {1, ZEVA_NOERROR, "[CGlobalCtrl::ParseDevResponse] Succ!"},
    {2, ZEVA_ERR_DEVICE_LOCK, "[CGlobalCtrl::ParseDevResponse] Device lock!"},
    {3, ZEVA_ERR_RISK_PASSWORD, "[CGlobalCtrl::ParseDevResponse] Risk password!"},
    {4, ZEVA_ERR_HAS_ACTIVATED, "[CGlobalCtrl::ParseDevResponse] Has activated!"},
    {5, ZEVA_ERR_NOT_ACTIVATED, "[CGlobalCtrl::ParseDevResponse] No activated!"},
    {6, ZEVA_ERR_EMPTY_ENCRYPT_STRING, "[CGlobalCtrl::ParseDevResponse] Empty encrypt string!"},
    {7, ZEVA_ERR_EXPORT_OVERDUE, "[CGlobalCtrl::ParseDevResponse] Export file overdue!"},
    {8, ZEVA_ERR_PASSWORD, "[CGlobalCtrl::ParseDevResponse] Password error!"},
    {9, ZEVA_ERR_LONG_ANSWER, "[CGlobalCtrl::ParseDevResponse] Long answer!"},
    {10, ZEVA_ERR_QUESTION_NUM, "[CGlobalCtrl::ParseDevResponse] Question num error!"},
    {11, ZEVA_ERR_INVALID_GUID, "[CGlobalCtrl::ParseDevResponse] Invalid guid!"},
    {12, ZEVA_ERR_ANSWER, "[CGlobalCtrl::ParseDevResponse] Answer error!"},
    {13, ZEVA_ERR_VERIFICATION_CODE, "[CGlobalCtrl::ParseDevResponse] Illegal verification code!"},
    {14, ZEVA_ERR_BIND_ERROR_DEV, "[CGlobalCtrl::ParseDevResponse] Bind error device!"},
    {15, ZEVA_ERR_MAX_BIND_NUM, "[CGlobalCtrl::ParseDevResponse] Exted max bind num!"},
    {16, ZEVA_ERR_MAILBOX_NOT_EXIST, "[CGlobalCtrl::ParseDevResponse] Mailbox not exist!"},
    {17, ZEVA_ERR_MAILBOX_NOT_SET, "[CGlobalCtrl::ParseDevResponse] Mailbox not set!"},
    {18, ZEVA_ERR_RESET_CODE, "[CGlobalCtrl::ParseDevResponse] Invalid reset code!"},
    {19, ZEVA_ERR_PHONE_NOT_SET, "[CGlobalCtrl::ParseDevResponse] Phone not set!"},
    {20, ZEVA_ERR_BUFFER_TOO_SMALL, "[CGlobalCtrl::ParseDevResponse] buffer size not enough!"},
    {ANSWER_DECRYPT_FAILED, ZEVA_ERR_ENCRYPT, "[CGlobalCtrl::ParseDevResponse] Answer does not decrypt!"},
};

// The answer block of a command's row; none without a row.
AnswerKind KindOf(const DEVICE_COMMAND *pRow) { return pRow ? pRow->kind : ANSWER_NONE; }

// Reads the 32-bit length at the head of an answer block in host byte order. memcpy keeps the read
// valid whatever the buffer's alignment.
uint32_t U32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Storing any code other than waiting is what ends the requester's poll in WaitDevResponse.
void CGlobalCtrl::SetDevResponse(int iCode) { m_iDevResponse.store(iCode); }

// Runs on the receiving side. The block is copied under the answer mutex before the code is
// published, so a requester that sees the code also finds the block complete. An ANSWER_NONE
// answer carries only its code.
void CGlobalCtrl::StoreDevAnswer(AnswerKind kind, const uint8_t *pBlock, int iCode) {
    if (kind != ANSWER_NONE) {
        yar::yar_guard guard(&m_hAnswerMutex);
        std::memcpy(m_byAnswer[kind], pBlock, ANSWER_BLOCK_SIZE[kind]);
    }
    SetDevResponse(iCode);
}

// Copies dwLen bytes from dwOffset of the kind's block under the answer mutex. The caller keeps
// dwOffset + dwLen within ANSWER_BLOCK_SIZE[kind].
void CGlobalCtrl::ReadAnswer(AnswerKind kind, uint32_t dwOffset, void *pOut, uint32_t dwLen) {
    yar::yar_guard guard(&m_hAnswerMutex);
    std::memcpy(pOut, m_byAnswer[kind] + dwOffset, dwLen);
}

// Polls every 100 ms until the time-out has passed on the clock: counted sleeps run long on a
// busy machine, and an answer that comes after the time-out must not end the request.
int CGlobalCtrl::WaitDevResponse() {
    // The deadline is in milliseconds. Example: m_dwTimeout 3 gives now + 3000; the loop sleeps
    // 100 ms at a time, and then whatever is left, say 40 ms.
    const uint64_t qwEnd = YAR_GetTimeTick() + uint64_t(m_dwTimeout) * 1000;
    for (uint64_t qwNow = YAR_GetTimeTick(); qwNow < qwEnd && m_iDevResponse.load() == ANSWER_WAITING;
         qwNow = YAR_GetTimeTick())
        YAR_Sleep(uint32_t(std::min<uint64_t>(POLL_MS, qwEnd - qwNow)));
    // 1 when an answer arrived, 0 on time-out. Callers ignore this and read the outcome through
    // ParseDevResponse.
    return m_iDevResponse.load() != ANSWER_WAITING;
}

// Runs one request from start to wait: it resets the code and the last error, zeroes the blocks
// this request will fill, lets each service try to send, and waits. The request counts as sent if
// any service sent it. Otherwise the code becomes ANSWER_NOT_SENT and nothing waits.
template <typename Send>
void CGlobalCtrl::SendAndWait(std::initializer_list<AnswerKind> kinds, Send send) {
    // Reset before anything goes out, so an answer that arrives right after the send is not
    // overwritten back to waiting.
    m_iDevResponse.store(ANSWER_WAITING);
    SetLastError(ZEVA_NOERROR);
    {
        // Zeroed under the lock the receive threads write with. Without it, an earlier request's
        // answer would be read as this one's.
        yar::yar_guard guard(&m_hAnswerMutex);
        for (AnswerKind k : kinds)
            if (k != ANSWER_NONE)
                std::memset(m_byAnswer[k], 0, ANSWER_BLOCK_SIZE[k]);
    }
    bool sent = false;
    // Every service is tried, not just the first that succeeds, so the request leaves on every
    // adapter.
    for (uint32_t i = 0; i < m_dwServiceNum; ++i)
        if (m_pService[i] && send(*m_pService[i]))
            sent = true;
    if (!sent) {
        m_iDevResponse.store(ANSWER_NOT_SENT);
        return;
    }
    // Its result is not needed: the stored code already tells an answer from a time-out.
    WaitDevResponse();
    // An answer that comes after the wait must not be taken for the next request's.
    for (uint32_t i = 0; i < m_dwServiceNum; ++i)
        if (m_pService[i])
            m_pService[i]->SetPending("", "", "", 0);
}

// Turns the stored code into the result: 1 only for code 1, else 0, with the last error set from
// the table. ANSWER_NOT_SENT logs but sets no last error here.
int CGlobalCtrl::ParseDevResponse() {
    int code = m_iDevResponse.load();
    if (code == ANSWER_NOT_SENT) {
        ZEVA_LOG_ERR("[CGlobalCtrl::ParseDevResponse] SDK Error!");
        return 0;
    }
    for (const auto &row : kAnswerCodes) {
        if (row.iCode == code) {
            ZEVA_LOG_ERR("%s", row.pLine);
            SetLastError(row.dwError);
            return code == 1;
        }
    }
    ZEVA_LOG_ERR("[CGlobalCtrl::ParseDevResponse] Device time out!");
    SetLastError(ZEVA_ERR_DEVICE_TIMEOUT);
    return 0;
}

// Shared first step of each request. It fails with ZEVA_ERR_NOT_START before any lookup. bySelect
// 1 looks the device up by serial number, any other value through SearchDevice. pFunc only names
// the caller in the log. A failed lookup sets ZEVA_ERR_PARAM.
int CGlobalCtrl::FindForRequest(const char *pFunc, uint32_t bySelect, const char *pId, DEVICE_LIST_ITEM *pOut) {
    if (!IsStarted()) {
        ZEVA_LOG_ERR("[CGlobalCtrl::%s] ZEVA not start", pFunc);
        SetLastError(ZEVA_ERR_NOT_START);
        return 0;
    }
    int found = bySelect == 1 ? SearchDeviceBySN(pId, pOut) : SearchDevice(pId, pOut);
    if (!found) {
        ZEVA_LOG_ERR("[CGlobalCtrl::%s] Search Device failed", pFunc);
        SetLastError(ZEVA_ERR_PARAM);
    }
    return found;
}

// Asks the device for its random string. On success the ANSWER_EXCHANGE_CODE block holds it from
// byte 4 on, where ExchangeFirst reads it.
int CGlobalCtrl::GetExchangecode(const DEVICE_LIST_ITEM &dev, uint8_t byProtocol) {
    if (!IsStarted()) {
        ZEVA_LOG_ERR("[CGlobalCtrl::GetExchangecode] ZEVA not start");
        SetLastError(ZEVA_ERR_NOT_START);
        return 0;
    }
    SendAndWait({ANSWER_EXCHANGE_CODE}, [&](CService &s) { return s.GetExchangeCode(dev, byProtocol); });
    return ParseDevResponse();
}

// The device's random string into pCode (EXCHANGE_CODE_MAX + 1 bytes), when the request needs
// one; false when the exchange failed.
bool CGlobalCtrl::ExchangeFirst(const DEVICE_LIST_ITEM &dev, Exchange exchange, char *pCode) {
    // Cleared first, so pCode is an empty terminated string both when no exchange is needed and
    // when the exchange fails.
    std::memset(pCode, 0, EXCHANGE_CODE_MAX + 1);
    uint8_t protocol = 0;
    // NeedsExchange decides from the request's rule and the device's protocol. When an exchange is
    // needed, it also gives the protocol byte the exchange request is sent with.
    if (!NeedsExchange(exchange, dev.byProtocol, &protocol))
        return true;
    if (!GetExchangecode(dev, protocol))
        return false;
    // At most EXCHANGE_CODE_MAX bytes are read, so the cleared last byte of pCode stays the
    // terminator.
    ReadAnswer(ANSWER_EXCHANGE_CODE, 4, pCode, EXCHANGE_CODE_MAX);
    return true;
}

// Activation by serial number. The password goes out together with the random string when the
// activate rule needs one.
int CGlobalCtrl::Active(const char *pSerial, const char *pPassword) {
    DEVICE_LIST_ITEM dev;
    char code[EXCHANGE_CODE_MAX + 1];
    // The exchange only runs once the device is found. Either failure has already set the last
    // error.
    if (!FindForRequest("Active", 1, pSerial, &dev) || !ExchangeFirst(dev, ACTIVATE_REQUEST.exchange, code))
        return 0;
    SendAndWait({ACTIVATE_REQUEST.kind}, [&](CService &s) { return s.ActiveDev(dev, code, pPassword); });
    return ParseDevResponse();
}

// Answers from the device list without asking the device: the stored user name if there is one,
// "admin" when bySecurityMode is 0, else ZEVA_ERR_USER_NAME. The callers in this file pass 33
// bytes.
int CGlobalCtrl::GetUserName(const char *pMAC, char *pOut) {
    DEVICE_LIST_ITEM dev;
    // Set before the lookup, so pOut is empty on every failure path, including an unknown device.
    pOut[0] = '\0';
    if (!SearchDevice(pMAC, &dev))
        return 0;
    const ZEVA_DEVICE_INFO &info = dev.struDevInfo;
    // The field may fill its array without a terminator, so its length is capped at the array
    // size.
    size_t len = strnlen(info.szUserName, sizeof info.szUserName);
    if (len) {
        std::memcpy(pOut, info.szUserName, len);
        pOut[len] = '\0';
        return 1;
    }
    if (info.bySecurityMode == 0) {
        std::strcpy(pOut, "admin");
        return 1;
    }
    ZEVA_LOG_ERR("[CGlobalCtrl::GetUserName] username is null!");
    SetLastError(ZEVA_ERR_USER_NAME);
    return 0;
}

// pRet receives the first 2 bytes of the update answer block. They are read whatever the outcome,
// so after a time-out they are the zeros SendAndWait wrote.
int CGlobalCtrl::ModifyDeviceNetParam(const char *pMAC, const char *pPassword, const ZEVA_NET_PARAM *pParam,
                                      void *pRet) {
    DEVICE_LIST_ITEM dev;
    if (!FindForRequest("ModifyDeviceNetParam", 0, pMAC, &dev))
        return 0;
    char user[33];
    // Takes the name from the list entry again by MAC. The exchange below runs only after the name
    // is known.
    if (!GetUserName(pMAC, user)) {
        ZEVA_LOG_ERR("[CGlobalCtrl::ModifyNetParamV40] GetUserName failed!");
        SetLastError(ZEVA_ERR_PARAM);
        return 0;
    }
    char code[EXCHANGE_CODE_MAX + 1];
    if (!ExchangeFirst(dev, UPDATE_REQUEST.exchange, code))
        return 0;
    // Devices that cannot take the change as a Probe get it as a raw frame; its answer fills the
    // same block.
    AnswerKind kind = UPDATE_REQUEST.kind;
    if (dev.bySupportFlag[0] != 1)
        SendAndWait({kind}, [&](CService &s) { return s.ModifyNetParamByPcap(pMAC, pPassword, pParam); });
    else
        SendAndWait({kind}, [&](CService &s) { return s.ModifyNetParam(dev, code, user, pPassword, pParam); });
    // Read before ParseDevResponse and regardless of its result.
    ReadAnswer(kind, 0, pRet, 2);
    return ParseDevResponse();
}

// Password reset by serial number, into pRet (2 bytes from the common answer block). FindResetType
// supplies the exchange rule for the reset type.
int CGlobalCtrl::ResetPasswd(const char *pSerial, const ZEVA_RESET_PARAM *pParam, void *pRet) {
    DEVICE_LIST_ITEM dev;
    if (!FindForRequest("ResetPasswd", 1, pSerial, &dev))
        return 0;
    uint8_t type = pParam->byResetType;
    ZEVA_LOG_ERR("[CGlobalCtrl::ResetPasswd] byResetType[%d] byResetPWUP[%d] byResetPassWord[%d] "
                 "byResetPassWordModeSecond[%d] bySupportCodeEncrypt[%d]",
                 type, dev.bySupportFlag[1], dev.bySupportFlag[2], dev.bySupportFlag[3],
                 dev.struDevInfo.bySupportCodeEncrypt);
    // A 3.0 device's reset always fetches a random string first, by raw frame (type 1) and for an
    // unknown type too; a 3.1 device's only where its row says so.
    const DEVICE_COMMAND *row = FindResetType(type);
    char code[EXCHANGE_CODE_MAX + 1];
    if (!ExchangeFirst(dev, row ? row->exchange : EXCHANGE_30_DEVICES, code))
        return 0;
    const ZEVA_DEVICE_INFO &info = dev.struDevInfo;
    // Type 1 addresses the device by the MAC, IPv4 address and mask held in the list. Every other
    // type goes through ResetPassword with the random string.
    if (type == 1)
        SendAndWait({ANSWER_COMMON}, [&](CService &s) {
            return s.ResetPasswordEthernet(info.szMAC, info.szIPv4Address, info.szIPv4SubnetMask, pParam);
        });
    else
        SendAndWait({ANSWER_COMMON}, [&](CService &s) { return s.ResetPassword(dev, code, pParam); });
    ReadAnswer(ANSWER_COMMON, 0, pRet, 2);
    return ParseDevResponse();
}

// Copies a Get answer into the caller's record. Commands 1, 2, 5, 21 and 27 have their own layouts
// and return early. All others, 32 and 33 after logging, get a plain copy of the smaller of
// dwOutSize and the block size. The special layouts write fixed offsets regardless of dwOutSize,
// so the caller's record must be that large.
void CGlobalCtrl::CopyGetResult(uint32_t dwCommand, const DEVICE_LIST_ITEM &dev, void *pOut, uint32_t dwOutSize) {
    auto *out = static_cast<uint8_t *>(pOut);
    AnswerKind kind = KindOf(FindGetCommand(dwCommand));
    // A command without a row has no answer block, and a null output takes nothing.
    if (kind == ANSWER_NONE || !out)
        return;
    uint8_t block[ANSWER_BLOCK_MAX];
    ReadAnswer(kind, 0, block, ANSWER_BLOCK_SIZE[kind]);
    // Bytes 0-3 of the block hold the length of the data after them.
    uint32_t len = U32(block);
    // A length the caller's record cannot hold ends the request with "buffer size not enough".
    auto tooLong = [&](uint32_t n) {
        ZEVA_LOG_ERR("[CGlobalCtrl::GetDeviceConfig] invalid DeviceCode length[%d]", n);
        m_iDevResponse.store(ANSWER_TOO_LONG);
    };
    switch (dwCommand) {
    case 1:
        // Length word plus up to 128 data bytes. Example: len 128 copies 132 bytes.
        if (len > 128)
            return tooLong(len);
        std::memcpy(out, block, 4 + len);
        return;
    case 2: {
        size_t sn = strnlen(dev.struDevInfo.szSerialNO, sizeof dev.struDevInfo.szSerialNO);
        // The serial number is appended after the device's data, and the sum becomes the new
        // length. Example: len 20 and a 9-character serial store 29 and write 33 bytes.
        if (len + sn > 256)
            return tooLong(uint32_t(len + sn));
        uint32_t total = uint32_t(len + sn);
        std::memcpy(out, &total, 4);
        std::memcpy(out + 4, block + 4, len);
        std::memcpy(out + 4 + len, dev.struDevInfo.szSerialNO, sn);
        return;
    }
    case 5:
        if (len > 128)
            return tooLong(len);
        std::memcpy(out, block, 4 + len);
        // The two retry bytes sit right after the 132-byte length-and-data area.
        out[132] = block[GUID_RETRY_OFFSET];
        out[133] = block[GUID_RETRY_OFFSET + 1];
        return;
    case 21: {
        if (len > 255)
            return tooLong(len);
        // The 12-byte head, then the text at 12 (256 bytes), the mailbox at 268 and the service
        // mailbox at 396 (128 each), 524 bytes in all.
        std::memcpy(out, block, 12);
        std::memcpy(out + 12, block + QR_TEXT_OFFSET, 256);
        std::memcpy(out + 268, block + QR_MAILBOX_OFFSET, 128);
        std::memcpy(out + 396, block + QR_SERVICE_MAILBOX_OFFSET, 128);
        return;
    }
    case 27:
        // Bytes 0-63, 64-67 and 72-75 are copied. Bytes 68-71 of the record are left as the caller
        // had them.
        std::memcpy(out, block, 64);
        std::memcpy(out + 64, block + 64, 4);
        std::memcpy(out + 72, block + 72, 4);
        return;
    case 32: {
        const uint8_t *g = block + 4;
        ZEVA_LOG_INF("[CGlobalCtrl::GetDeviceConfig] GUIDSize[%d] GUID[%x%x%x%x][%x%x%x%x][%x%x%x%x][%x%x%x%x]",
                     len, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                     g[14], g[15]);
        // Only logged here, then copied plainly like any other command.
        break;
    }
    case 33:
        ZEVA_LOG_INF("[CGlobalCtrl::GetDeviceConfig] szQrCodes[%.1024s]",
                     reinterpret_cast<const char *>(block + QR_TEXT_OFFSET));
        break;
    default:
        break;
    }
    // The copy never exceeds the block or the caller's stated size.
    std::memcpy(out, block, dwOutSize < ANSWER_BLOCK_SIZE[kind] ? dwOutSize : ANSWER_BLOCK_SIZE[kind]);
}

// For an unknown command there is no row, so no exchange runs, the kind is none, and nothing is
// copied out; the request is still sent and its code mapped.
int CGlobalCtrl::GetDeviceConfig(uint32_t bySelect, const char *pId, uint32_t dwCommand, const void *pIn,
                                 uint32_t /*dwInSize*/, void *pOut, uint32_t dwOutSize) {
    DEVICE_LIST_ITEM dev;
    if (!FindForRequest("GetDeviceConfig", bySelect, pId, &dev))
        return 0;
    const DEVICE_COMMAND *row = FindGetCommand(dwCommand);
    char code[EXCHANGE_CODE_MAX + 1];
    if (!ExchangeFirst(dev, row ? row->exchange : EXCHANGE_NONE, code))
        return 0;
    const char *mac = dev.struDevInfo.szMAC;
    // The MAC field need not be terminated, so it is copied with a bounded length before
    // GetUserName reads it as a C string.
    std::string macText(mac, strnlen(mac, sizeof dev.struDevInfo.szMAC));
    // The user name is looked up once per service. On failure it stays empty and the request still
    // goes out.
    SendAndWait({KindOf(row)}, [&](CService &s) {
        char user[33];
        GetUserName(macText.c_str(), user);
        return s.GetDeviceConfig(dev, user, code, dwCommand, pIn);
    });
    // Runs before ParseDevResponse so a too-long length can still change the outcome.
    CopyGetResult(dwCommand, dev, pOut, dwOutSize);
    return ParseDevResponse();
}

int CGlobalCtrl::SetDeviceConfig(uint32_t bySelect, const char *pId, uint32_t dwCommand, const void *pIn,
                                 uint32_t /*dwInSize*/, void *pOut, uint32_t dwOutSize) {
    DEVICE_LIST_ITEM dev;
    if (!FindForRequest("SetDeviceConfig", bySelect, pId, &dev))
        return 0;
    const DEVICE_COMMAND *row = FindSetCommand(dwCommand);
    char code[EXCHANGE_CODE_MAX + 1];
    if (!ExchangeFirst(dev, row ? row->exchange : EXCHANGE_NONE, code))
        return 0;
    // The kind selects which block is zeroed before sending and which block the output is read
    // from.
    AnswerKind kind = KindOf(row);
    std::string macText(dev.struDevInfo.szMAC, strnlen(dev.struDevInfo.szMAC, sizeof dev.struDevInfo.szMAC));
    SendAndWait({kind}, [&](CService &s) {
        char user[33];
        GetUserName(macText.c_str(), user);
        return s.SetDeviceConfig(dev, user, code, dwCommand, pIn);
    });
    // A command without an output record (the Wi-Fi messages) leaves the caller's buffer alone.
    if (pOut && kind != ANSWER_NONE && row->dwOutSize)
        ReadAnswer(kind, 0, pOut, dwOutSize < ANSWER_BLOCK_SIZE[kind] ? dwOutSize : ANSWER_BLOCK_SIZE[kind]);
    // The output, if any, is read regardless of the outcome, so a failed request leaves the zeros
    // written by SendAndWait in it.
    return ParseDevResponse();
}

}  // namespace ZEVA
