/*
 * Splits an incoming MQTT byte stream into whole frames and checks the fields of each frame type.
 * ParseByteStream feeds bytes one at a time through TakeHeaderByte until the variable-length
 * remaining length decodes, then allocates a buffer for the whole frame, fills it as data arrives
 * across calls, and QueueFrame moves it into m_Queue. The parse functions later read a queued
 * frame through a ReadScope and record offsets and lengths of its topic, client id, user name and
 * payload inside the frame buffer instead of copying them. A decoding or queueing error resets the
 * parser, dropping the partial frame and every queued frame.
 */
#include "transport/mqtt/MqttParser.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "internal/MorvaInternal.h"

namespace Vorezi {

namespace {

// Message types as they sit in the high nibble of the first fixed-header byte; GetMsgType shifts
// right by 4 to compare against these.
enum {
    TYPE_CONNECT = 1,
    TYPE_PUBLISH = 3,
    TYPE_SUBSCRIBE = 8,
    TYPE_UNSUBSCRIBE = 10,
    TYPE_PINGREQ = 12,
    TYPE_PINGRESP = 13,
    TYPE_DISCONNECT = 14,
};

// CONNECT: the variable header is name length (2), "MQTT" (4), level, flags, keep alive (2).
constexpr DWORD kConnectLevel = 6;
// Offsets counted from the end of the fixed header: byte 6 is the level right after the six bytes
// of the length-prefixed name, and the client id starts at byte 10.
constexpr DWORD kConnectFlags = 7;
constexpr DWORD kConnectKeepAlive = 8;
constexpr DWORD kConnectPayload = 10;
constexpr BYTE kProtocolLevel311 = 4;
// Keep-alive is accepted only from 5 to 600 inclusive; CONNECT outside it returns -1.
constexpr WORD kMinKeepAlive = 5;
constexpr WORD kMaxKeepAlive = 600;
// A PUBLISH topic may be 0 to 255 bytes long, while a SUBSCRIBE filter may be 0 to 254.
constexpr DWORD kMaxTopicLen = 256;        // PUBLISH topics stay below it
constexpr DWORD kMaxTopicFilterLen = 254;  // SUBSCRIBE filters up to it

// Bit 0 is reserved, bits 3 and 4 hold the will QoS and bit 5 the will retain; CheckConnectFlag
// reads those by shifting.
constexpr BYTE kFlagCleanSession = 0x02;
constexpr BYTE kFlagWill = 0x04;
constexpr BYTE kFlagPassword = 0x40;
constexpr BYTE kFlagUserName = 0x80;

// Big-endian: bytes 0x01 0x2C give 300.
WORD ReadBE16(const BYTE *p) { return WORD((p[0] << 8) | p[1]); }

// Copies at most MQTT_FIELD_LEN bytes and always NUL-terminates; a zero length, a null buffer or a
// range reaching past the frame yields an empty string.
void CopyPart(const MqttFrame &frame, DWORD dwOffset, DWORD dwLen, char *pOut) {
    const DWORD dwCopy = std::min(dwLen, MQTT_FIELD_LEN);
    if (frame.pData && dwCopy != 0 && dwOffset + dwCopy <= frame.pData->GetLength())
        std::memcpy(pOut, frame.pData->GetData() + dwOffset, dwCopy);
    else
        pOut[0] = '\0';
    // The terminator goes at dwCopy even on the empty path, so the caller's buffer needs dwCopy +
    // 1 bytes in both cases.
    pOut[dwCopy] = '\0';
}

// Keeps the frame's read position at 0 whatever way a parse function leaves.
class ReadScope {
public:
    // Starting every parse at byte 0 plus the fixed header means a position left by an earlier
    // parse cannot shift the offsets recorded into the frame.
    explicit ReadScope(CBuffer &buf, DWORD dwSkip) : m_Buf(buf) {
        m_Buf.ResetReadPos();
        m_Buf.Skip(dwSkip);
    }
    ~ReadScope() { m_Buf.ResetReadPos(); }
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

private:
    CBuffer &m_Buf;
};

}  // namespace

// Seven bits per byte, lowest first, high bit meaning another byte follows. Returns 1 with the
// value, 0 when more bytes are needed, -1 when four bytes all carry the continuation bit. Example:
// 0xC1 0x02 gives 0x41 + (2 << 7) = 321.
int MqttDecodeRemainingLength(const BYTE *pBytes, DWORD dwCount, DWORD *pLength) {
    DWORD dwValue = 0;
    for (DWORD i = 0; i < dwCount && i < 4; i++) {
        dwValue |= DWORD(pBytes[i] & 0x7F) << (7 * i);
        if ((pBytes[i] & 0x80) == 0) {
            *pLength = dwValue;
            return 1;
        }
    }
    // Reaching here with four bytes means all four had the high bit set, so the length is
    // malformed rather than incomplete.
    return dwCount >= 4 ? -1 : 0;
}

// Inverse of the decoder, writing at most four bytes and returning their count: 321 becomes 0xC1
// 0x02 and returns 2.
DWORD MqttEncodeRemainingLength(DWORD dwLength, BYTE *pOut) {
    DWORD dwCount = 0;
    do {
        BYTE byDigit = BYTE(dwLength & 0x7F);
        dwLength >>= 7;
        if (dwLength != 0)
            byDigit |= 0x80;
        pOut[dwCount++] = byDigit;
    } while (dwLength != 0 && dwCount < 4);
    return dwCount;
}

// Bytes of one frame may arrive over many calls and one call may hold several frames; m_pData,
// m_dwHeaderCount and m_dwNeedToRecv carry the progress between calls. Returns 0 after the parser
// has already been reset.
int CMqttParser::ParseByteStream(const BYTE *pData, DWORD dwLen) {
    for (DWORD dwPos = 0; dwPos < dwLen;) {
        if (!m_pData) {
            // With no frame buffer open, each byte belongs to the fixed header.
            if (!TakeHeaderByte(pData[dwPos++]))
                return 0;
            // A frame whose remaining length is 0, such as PINGREQ, gets its buffer here with
            // nothing left to receive and falls through to be queued at once.
            if (!m_pData || m_dwNeedToRecv != 0)
                continue;
        } else {
            // Takes only what this frame still lacks; the rest of the chunk starts the next frame
            // on the next loop pass.
            const DWORD dwTake = std::min(m_dwNeedToRecv, dwLen - dwPos);
            m_pData->Append(pData + dwPos, dwTake);
            dwPos += dwTake;
            m_dwNeedToRecv -= dwTake;
            if (m_dwNeedToRecv != 0)
                continue;
        }
        if (!QueueFrame())
            return 0;
    }
    return 1;
}

// Collects one fixed-header byte; opens the frame buffer once the remaining length is known.
int CMqttParser::TakeHeaderByte(BYTE byValue) {
    // m_dwHeaderCount never exceeds five: once four length bytes are in, decoding either succeeds
    // or fails.
    m_byHeader[m_dwHeaderCount++] = byValue;
    // The first byte is type and flags; the length starts with the second byte.
    if (m_dwHeaderCount == 1)
        return 1;
    DWORD dwRemain = 0;
    const int iDecoded = MqttDecodeRemainingLength(m_byHeader + 1, m_dwHeaderCount - 1, &dwRemain);
    if (iDecoded == 0)
        return 1;
    if (iDecoded < 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParseByteStream, Invalid Remaining Length, byLastByte[0x%X]",
                        m_iSessionIndex, m_byHeader[m_dwHeaderCount - 1]);
        SetError(MORVA_ERR_CHAR_ENCODE);
        Reset();
        return 0;
    }
    const DWORD dwFrameLen = dwRemain + m_dwHeaderCount;
    // Subtracting from the limit instead of adding to dwRemain keeps a huge remaining length from
    // wrapping past the check.
    if (dwRemain > MQTT_MAX_FRAME_SIZE - m_dwHeaderCount) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParseByteStream, Invalid dwRemainLen[%u], Limit[%u]",
                        m_iSessionIndex, dwRemain, MQTT_MAX_FRAME_SIZE);
        SetError(MORVA_ERR_CHAR_ENCODE);
        Reset();
        return 0;
    }
    // The buffer holds the fixed header too, so later offsets count from the frame's first byte.
    // Example: 0x30 0x0A gives a header of 2 and a buffer of 12.
    m_pData.reset(new (std::nothrow) CBuffer(dwFrameLen));
    if (!m_pData || !m_pData->IsValid()) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::ParseByteStream, new m_pData Failed, m_dwNeedToRecv[%d], iFrameLen[%d]",
                        m_iSessionIndex, int(dwRemain), int(dwFrameLen));
        SetError(MORVA_ERR_ALLOC);
        Reset();
        return 0;
    }
    m_pData->Append(m_byHeader, m_dwHeaderCount);
    m_dwNeedToRecv = dwRemain;
    return 1;
}

// Hands the buffer and its header length to the queue and clears the counters so the next byte
// opens a new header; if the queue refuses the frame, all state is dropped.
int CMqttParser::QueueFrame() {
    MqttFrame frame;
    frame.dwFixedHeaderLen = m_dwHeaderCount;
    frame.pData = std::move(m_pData);
    m_dwHeaderCount = 0;
    m_dwNeedToRecv = 0;
    if (!m_Queue.Enqueue(std::move(frame))) {
        Reset();
        return 0;
    }
    return 1;
}

// Called on every stream error, so queued frames not yet taken are lost together with the partial
// one.
void CMqttParser::Reset() {
    m_pData.reset();
    m_Queue.Clear();
    std::memset(m_byHeader, 0, sizeof(m_byHeader));
    m_dwHeaderCount = 0;
    m_dwNeedToRecv = 0;
}

// At least the ten variable-header bytes after the fixed header must be present before the name is
// compared.
int CMqttParser::CheckProtocolName(const MqttFrame &frame) const {
    if (!frame.pData || frame.pData->GetLength() < frame.dwFixedHeaderLen + kConnectPayload)
        return MQTT_CHECK_PROTOCOL_OTHER;
    // The name with its own length: one claiming more (or fewer) than "MQTT" is no MQTT CONNECT.
    const BYTE *pName = frame.pData->GetData() + frame.dwFixedHeaderLen;
    return std::memcmp(pName, "\0\4MQTT", 6) == 0 ? MQTT_CHECK_PROTOCOL_MQTT : MQTT_CHECK_PROTOCOL_OTHER;
}

// Bit 3 of the first CONNECT byte selects the private class.
int CMqttParser::GetConnectClass(const MqttFrame &frame) {
    if (GetMsgType(frame) != TYPE_CONNECT)
        return MQTT_CONNECT_NONE;
    return (frame.pData->GetData()[0] & 0x08) ? MQTT_CONNECT_PRIVATE : MQTT_CONNECT_STANDARD;
}

// pMsg points at the two length bytes and dwRemainLen counts the bytes from there to the frame
// end. Example: with dwRemainLen 7 a length of 5 passes and 6 fails.
int CMqttParser::ReadLength(const BYTE *pMsg, WORD *pLength, DWORD dwRemainLen) const {
    if (!pMsg || !pLength) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, Invalid pMsg[0x%X], pLength[0x%X]", m_iSessionIndex,
                        MORVA_PTR_ARG(pMsg), MORVA_PTR_ARG(pLength));
        SetError(MORVA_ERR_PARAM);
        return 0;
    }
    if (dwRemainLen <= 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, Invalid package dwRemainLen[%d]", m_iSessionIndex,
                        int(dwRemainLen));
        SetError(MORVA_ERR_CHAR_ENCODE);
        return 0;
    }
    *pLength = ReadBE16(pMsg);
    // The string follows its two length bytes inside the same remaining bytes.
    if (*pLength > dwRemainLen - 2) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ReadLength, *pLength[%d] > dwRemainLen[%d]", m_iSessionIndex,
                        *pLength, int(dwRemainLen));
        SetError(MORVA_ERR_CHAR_ENCODE);
        return 0;
    }
    return 1;
}

// A length-prefixed string at the read position: its length and offset; the position moves past it.
int CMqttParser::ReadString(CBuffer &buf, WORD *pLength, DWORD *pOffset) {
    // Example: read position 12 and length 4 give offset 14 and leave the position at 18.
    if (!ReadLength(buf.GetData() + buf.GetReadPos(), pLength, buf.Remaining()))
        return 0;
    *pOffset = buf.GetReadPos() + 2;
    buf.Skip(2 + DWORD(*pLength));
    return 1;
}

// The reserved bit must be clear and the user-name flag set; a will requires will retain 1 and
// will QoS 1, no will requires both 0. Example: 0xC2 passes, and so does 0xAC, a will with QoS 1
// and retain.
int CMqttParser::CheckConnectFlag(BYTE byFlags) const {
    if (byFlags & 0x01) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::CheckConnectFlag, Invalid byReserver[%d]", m_iSessionIndex,
                        byFlags & 0x01);
        return 0;
    }
    if (!(byFlags & kFlagUserName)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::CheckConnectFlag, Invalid byUsernameFlag[%d]", m_iSessionIndex,
                        0);
        return 0;
    }
    const int iWill = (byFlags & kFlagWill) ? 1 : 0;
    const int iWillRetain = (byFlags >> 5) & 1;
    const int iWillQos = (byFlags >> 3) & 3;
    const bool bValid = iWill ? (iWillRetain == 1 && iWillQos == 1) : (iWillRetain == 0 && iWillQos == 0);
    if (!bValid) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::CheckConnectFlag, Invalid Param, byWillFlag[%d], byWillRetain[%d], "
                        "byWillQos[%d]",
                        m_iSessionIndex, iWill, iWillRetain, iWillQos);
        return 0;
    }
    return 1;
}

// Returns -1 for a malformed packet, MQTT_CONNECT_BAD_LEVEL for a level other than 4, or the
// result of ReadConnectPayload.
int CMqttParser::ParserConnectData(MqttFrame &frame) {
    if (!frame.pData) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, pHead == NULL", m_iSessionIndex);
        return -1;
    }
    CBuffer &buf = *frame.pData;
    ReadScope scope(buf, frame.dwFixedHeaderLen);
    if (buf.Remaining() < kConnectPayload) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid dwRemainLen[%d]", m_iSessionIndex,
                        int(buf.Remaining()));
        SetError(MORVA_ERR_CHAR_ENCODE);
        return -1;
    }
    const int iLevel = buf.GetByteAt(kConnectLevel);
    if (iLevel != kProtocolLevel311) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid byProtocolLevel[%d]",
                        m_iSessionIndex, iLevel);
        return MQTT_CONNECT_BAD_LEVEL;
    }
    const BYTE byFlags = BYTE(buf.GetByteAt(kConnectFlags));
    if (!CheckConnectFlag(byFlags)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, CheckConnectFlag Failed", m_iSessionIndex);
        return -1;
    }
    frame.wKeepAlive = ReadBE16(buf.GetPtrAt(kConnectKeepAlive));
    if (frame.wKeepAlive < kMinKeepAlive || frame.wKeepAlive > kMaxKeepAlive) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, Invalid wKeepAlive[%d]", m_iSessionIndex,
                        frame.wKeepAlive);
        return -1;
    }
    // Moves the read position onto the client id, where ReadConnectPayload starts.
    buf.Skip(kConnectPayload);
    return ReadConnectPayload(frame, buf, byFlags);
}

// Client id, will topic and message, user name and password, from the read position on.
int CMqttParser::ReadConnectPayload(MqttFrame &frame, CBuffer &buf, BYTE byFlags) {
    WORD wLen = 0;
    DWORD dwOffset = 0;
    if (!ReadString(buf, &wLen, &dwOffset)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wClientIdLength Failed",
                        m_iSessionIndex);
        return -1;
    }
    frame.dwFirstOffset = dwOffset;
    // Only the copy length is clipped to MQTT_FIELD_LEN; the offset still points into the frame.
    frame.dwFirstLen = std::min<DWORD>(wLen, MQTT_FIELD_LEN);
    // An empty client id is accepted only with clean session set.
    if (wLen == 0 && !(byFlags & kFlagCleanSession)) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CMqttParser::ParserConnectData, Invalid wClientIdLength[0], byCleanSession[0]",
                        m_iSessionIndex);
        return MQTT_CONNECT_BAD_CLIENT_ID;
    }
    // The will topic is read just to step past it; the second part ends up naming the will
    // message.
    if (byFlags & kFlagWill) {
        if (!ReadString(buf, &wLen, &dwOffset)) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength iWillTopicLength Failed",
                            m_iSessionIndex);
            return -1;
        }
        if (!ReadString(buf, &wLen, &dwOffset)) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wWillMessageLength Failed",
                            m_iSessionIndex);
            return -1;
        }
        frame.dwSecondOffset = dwOffset;
        frame.dwSecondLen = wLen;
    }
    if (!ReadString(buf, &wLen, &dwOffset)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength wUserNameLength Failed",
                        m_iSessionIndex);
        return -1;
    }
    frame.dwUserNameOffset = dwOffset;
    frame.dwUserNameLen = std::min<DWORD>(wLen, MQTT_FIELD_LEN);
    // Keeps a copy of the user name in the parser itself.
    CopyUserName(frame, m_szUserName);
    // With an empty client id the first part falls back to the user name.
    if (frame.dwFirstLen == 0) {
        frame.dwFirstOffset = frame.dwUserNameOffset;
        frame.dwFirstLen = frame.dwUserNameLen;
    }
    // The password is only checked to fit inside the frame; its offset and length are not kept.
    if ((byFlags & kFlagPassword) && !ReadString(buf, &wLen, &dwOffset)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserConnectData, ReadLength dwPasswordLength Failed",
                        m_iSessionIndex);
        return -1;
    }
    return MQTT_CONNECT_ACCEPTED;
}

// Returns 1 when the frame is accepted and 0 otherwise; CONNECT and any type not listed reach the
// default and are rejected, so CONNECT goes through ParserConnectData instead.
int CMqttParser::ParsePackage(MqttFrame &frame) {
    if (!frame.pData)
        return 0;
    const BYTE byType = GetMsgType(frame);
    switch (byType) {
    case TYPE_PUBLISH: return ParserPublish(frame);
    case TYPE_SUBSCRIBE: return ParserSubscribe(frame);
    case TYPE_UNSUBSCRIBE: return ParserUnSubscribe(frame);
    case TYPE_PINGREQ: return ParserPingReq(frame);
    case TYPE_PINGRESP: return 1;
    case TYPE_DISCONNECT: return ParserDisconnect(frame);
    default:
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ParsePackage, Invalid byMsgType[%d]", m_iSessionIndex,
                        byType);
        return 0;
    }
}

// Records the topic as the first part and everything after it and the optional message id as the
// second part, which may be empty.
int CMqttParser::ParserPublish(MqttFrame &frame) {
    CBuffer &buf = *frame.pData;
    ReadScope scope(buf, frame.dwFixedHeaderLen);
    const BYTE byQos = GetQos(frame);
    // QoS 3 is malformed; QoS 2 would need the PUBREC exchange, which this server does not speak.
    if (byQos > 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, Invalid byQos[%d]", m_iSessionIndex, byQos);
        return 0;
    }
    WORD wTopicLen = 0;
    if (!ReadString(buf, &wTopicLen, &frame.dwFirstOffset)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, ReadLength wTopicLength Failed",
                        m_iSessionIndex);
        return 0;
    }
    if (wTopicLen >= kMaxTopicLen) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, Invalid dwTopicLength[%d]", m_iSessionIndex,
                        wTopicLen);
        return 0;
    }
    frame.dwFirstLen = wTopicLen;
    frame.wMessageID = 0;
    // Only QoS 1 carries a message id; for QoS 0 it stays 0.
    if (byQos > 0) {
        if (buf.Remaining() < 2) {
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserPublish, Invalid Package without requested wMessageID",
                            m_iSessionIndex);
            return 0;
        }
        frame.wMessageID = ReadBE16(buf.GetPtrAt(0));
        buf.Skip(2);
    }
    frame.dwSecondOffset = buf.GetReadPos();
    frame.dwSecondLen = buf.Remaining();
    char szTopic[kMaxTopicLen + 1];
    CopyPart(frame, frame.dwFirstOffset, frame.dwFirstLen, szTopic);
    MQTT_LOG_DETAIL_LINE("[%d]CMqttParser::ParserPublish, wMessageID[0x%X], szTopic[%s]", m_iSessionIndex,
                         frame.wMessageID, szTopic);
    return 1;
}

int CMqttParser::ParserSubscribe(MqttFrame &frame) {
    CBuffer &buf = *frame.pData;
    ReadScope scope(buf, frame.dwFixedHeaderLen);
    // The message id needs two bytes before anything else is read.
    if (buf.Remaining() <= 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserUnSubscribe, Invalid Package without requested wMessageID",
                        m_iSessionIndex);
        return 0;
    }
    frame.wMessageID = ReadBE16(buf.GetPtrAt(0));
    buf.Skip(2);
    WORD wFilterLen = 0;
    if (!ReadString(buf, &wFilterLen, &frame.dwFirstOffset)) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, ReadLength wTopicFilterLength Failed",
                        m_iSessionIndex);
        return 0;
    }
    if (wFilterLen > kMaxTopicFilterLen) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, Invalid dwTopicLength[%d]", m_iSessionIndex,
                        wFilterLen);
        return 0;
    }
    frame.dwFirstLen = wFilterLen;
    // The requested QoS must follow the filter inside the packet.
    const int iQos = buf.GetByteAt(0);
    if (iQos != 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserSubscribe, Invalid byQos[%d], dwTopicLength[%d]",
                        m_iSessionIndex, iQos, wFilterLen);
        return 0;
    }
    char szTopic[kMaxTopicLen + 1];
    CopyPart(frame, frame.dwFirstOffset, frame.dwFirstLen, szTopic);
    MQTT_LOG_DETAIL_LINE("[%d]CMqttParser::ParserSubscribe, szTopic[%s]", m_iSessionIndex, szTopic);
    return 1;
}

// Only the message id is read; the filters after it are not examined.
int CMqttParser::ParserUnSubscribe(MqttFrame &frame) {
    CBuffer &buf = *frame.pData;
    ReadScope scope(buf, frame.dwFixedHeaderLen);
    if (buf.Remaining() < 2) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::ParserUnSubscribe, Invalid Package without requested wMessageID",
                        m_iSessionIndex);
        return 0;
    }
    frame.wMessageID = ReadBE16(buf.GetPtrAt(0));
    return 1;
}

// PINGREQ and DISCONNECT must have all four low flag bits clear.
int CMqttParser::CheckFixedHeaderFlags(const MqttFrame &frame, const char *pName) const {
    const BYTE byHeader = frame.pData->GetData()[0];
    if ((byHeader & 0x0F) == 0)
        return 1;
    LogModule_Write(LOG_LEVEL_ERR, "[%d]CMqttParser::%s, Invalid byMqttHeader[%d]", m_iSessionIndex, pName, byHeader);
    return 0;
}

int CMqttParser::ParserPingReq(MqttFrame &frame) { return CheckFixedHeaderFlags(frame, "ParserPingReq"); }

int CMqttParser::ParserDisconnect(MqttFrame &frame) {
    if (!CheckFixedHeaderFlags(frame, "ParserDisconnect"))
        return 0;
    MQTT_LOG_DETAIL_LINE("[%d]CMqttParser::ParserDisconnect", m_iSessionIndex);
    return 1;
}

BYTE CMqttParser::GetMsgType(const MqttFrame &frame) {
    // A missing or empty buffer gives 0, which is no listed type, so ParsePackage rejects it.
    return frame.pData && frame.pData->GetLength() ? BYTE(frame.pData->GetData()[0] >> 4) : 0;
}

BYTE CMqttParser::GetQos(const MqttFrame &frame) {
    // QoS lives in bits 1 and 2 of the first byte.
    return frame.pData && frame.pData->GetLength() ? BYTE((frame.pData->GetData()[0] >> 1) & 3) : 0;
}

int CMqttParser::GetWillFlag(const MqttFrame &frame) {
    // Reads the CONNECT flags byte straight from the frame; other types and frames too short to
    // hold it give 0.
    const DWORD dwFlags = frame.dwFixedHeaderLen + kConnectFlags;
    if (GetMsgType(frame) != TYPE_CONNECT || frame.pData->GetLength() <= dwFlags)
        return 0;
    return (frame.pData->GetData()[dwFlags] & kFlagWill) ? 1 : 0;
}

const BYTE *CMqttParser::GetSecondPart(const MqttFrame &frame) {
    // Gives nullptr when the recorded part runs past the frame; the pointer is valid only while
    // the frame keeps its buffer.
    if (!frame.pData || frame.dwSecondOffset + frame.dwSecondLen > frame.pData->GetLength())
        return nullptr;
    return frame.pData->GetData() + frame.dwSecondOffset;
}

// The caller's buffer needs MQTT_FIELD_LEN + 1 bytes, since CopyPart may write that many.
void CMqttParser::CopyFirstPart(const MqttFrame &frame, char *pOut) {
    CopyPart(frame, frame.dwFirstOffset, frame.dwFirstLen, pOut);
}

void CMqttParser::CopyUserName(const MqttFrame &frame, char *pOut) {
    CopyPart(frame, frame.dwUserNameOffset, frame.dwUserNameLen, pOut);
}

}  // namespace Vorezi
