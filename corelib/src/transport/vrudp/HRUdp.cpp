/*
 * Runs one VRUDP connection, a reliable and ordered message stream carried in datagrams through
 * m_oHRSocket. Outgoing messages are cut into blocks by m_oSndQueue under m_csLock and sent within
 * a window counted from m_dwSendBase. Acknowledgements advance that base and sample the round-trip
 * time, and ResendData repeats a block once its RTO has passed. Incoming datagrams enter through
 * ManageRecvData, which dispatches by packet type and places data blocks by sequence in
 * m_oRecvQueue. Whole messages are read back by RecvOnePacket or DeliverData. m_bFin and
 * m_bKeepLiveExpired end the stream on silence, a stalled ring or exhausted resends.
 */
#include "transport/vrudp/HRUdp.h"

#include <cstring>

#include "Module/Log/LogModule.h"
#include "internal/MorvaInternal.h"
#include "transport/vrudp/HRUdpCommand.h"
#include "transport/vrudp/VRUDPClock.h"
#include "transport/vrudp/VRUDPGuard.h"
#include "transport/vrudp/VRUDPWire.h"
#include "yar/yar_error.h"
#include "yar/yar_string.h"

namespace Vorezi {

using namespace vrudp;

namespace {
constexpr uint32_t kQueueRetryMs = 100;
// A client sends FIN up to this many times, kFinPauseMs apart, until FIN_RET arrives. A server
// sends FIN once.
constexpr int kClientFinTries = 5;
constexpr uint32_t kFinPauseMs = 16;
constexpr int kMsgTooLong = -2;  // QueueMessage: more than kMaxMsgBlocks blocks
}  // namespace

CHRUdp::CHRUdp() = default;

// Stop only releases what the m_bCreated flags and handles say exists, so running it after an
// explicit Stop releases nothing twice.
CHRUdp::~CHRUdp() {
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CHRUdp::~CHRUdp, m_iVRUDPHandle[%d]", m_iVRUDPHandle, m_iVRUDPHandle);
    Stop();
}

// Creates the lock, the semaphore and both queues, in that order. Each failure calls Stop to
// release what was made so far and returns 0. m_iVRUDPHandle is only set once all four parts
// exist.
int CHRUdp::Start(void *) {
    int iHandle = GetMemberIndex();
    if (YAR_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::Start, YAR_MutexCreate Failed, m_iVRUDPHandle[%d], syserror[%d]",
                        iHandle, iHandle, YAR_GetSystemLastError());
        Stop();
        return 0;
    }
    m_bCreatedLock = 1;
    if (YAR_SemCreate(&m_Sem, 0) != 0) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::Start, YAR_SemCreate Failed, m_iVRUDPHandle[%d], syserror[%d]",
                        iHandle, iHandle, YAR_GetSystemLastError());
        Stop();
        return 0;
    }
    m_bCreatedSem = 1;
    m_oSndQueue.SetHandle(iHandle);
    if (m_oSndQueue.InitQueue() != 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::Start, m_oSndQueue InitQueue Failed, m_iVRUDPHandle[%d]", iHandle,
                        iHandle);
        Stop();
        return 0;
    }
    m_oRecvQueue.SetHandle(iHandle);
    if (m_oRecvQueue.InitQueue() != 1) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::Start, m_oRecvQueue InitQueue Failed, m_iVRUDPHandle[%d]", iHandle,
                        iHandle);
        Stop();
        return 0;
    }
    m_iVRUDPHandle = iHandle;
    return 1;
}

// m_bStop is raised first so the loops in SendTo, SendDataToSocket and DeliverData exit. The
// father link then drops this handle, the queues are released, and after them the semaphore and
// the lock.
int CHRUdp::Stop() {
    m_bStop = 1;
    m_oHRSocket.SetSocket(-1);
    int bDel = 0;
    if (m_iFatherLink >= 0) {
        // The father may be the thread's own write-locked member (its Stop destroys us): the
        // member lock lets that thread read it too.
        CRWGuard guard(m_iFatherLink);
        // DeleteHandle's result is only logged.
        if (auto *pFather = dynamic_cast<CHRUdpCommand *>(guard.Member()))
            bDel = pFather->DeleteHandle(m_iVRUDPHandle);
    }
    if (m_iVRUDPHandle >= 0)
        LogModule_Write(LOG_LEVEL_INF,
                        "[%d]CHRUdp::Stop, m_iVRUDPHandle[%d], m_iFatherLink[%d], bDelFromFather[%d], Addr[%s:%d]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_iFatherLink, bDel, m_szRemoteAddr, m_wRemotePort);
    m_oRecvQueue.ReleaseQueue();
    m_oSndQueue.ReleaseQueue();
    if (m_bCreatedSem) {
        YAR_SemDestroy(&m_Sem);
        m_bCreatedSem = 0;
    }
    if (m_bCreatedLock) {
        YAR_MutexDestroy(&m_csLock);
        m_bCreatedLock = 0;
    }
    // Reset so that a second Stop skips the father and the log.
    m_iVRUDPHandle = -1;
    m_iFatherLink = -1;
    m_szRemoteAddr[0] = 0;
    m_wRemotePort = 0;
    return 1;
}

// The name and port are always stored, but the socket's remote address changes only when the
// address can be built. Text with a colon is built as IPv6.
void CHRUdp::SetRemoteAddr(const char *pAddr, uint16_t wPort) {
    YAR_Strncpy(m_szRemoteAddr, pAddr, sizeof m_szRemoteAddr - 1);
    m_wRemotePort = wPort;
    YAR_ADDR_T stAddr;
    int iAf = YAR_Strchr(m_szRemoteAddr, ':') ? YAR_AF_INET6 : YAR_AF_INET;
    if (YAR_MakeAddrByString(iAf, m_szRemoteAddr, wPort, &stAddr) == 0)
        m_oHRSocket.SetRemoteSock(stAddr);
}

int CHRUdp::SetMTU(uint16_t wMTU) {
    // Taken, such a value would pin the effective MTU where no block size follows it, and every
    // sound value after it would be ignored.
    if (wMTU <= kMTUOverhead) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::SetMTU, Invalid wMTU[%d], m_iVRUDPHandle[%d], Addr[%s:%d]",
                        m_iVRUDPHandle, wMTU, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    CGuard guard(&m_csLock);
    if (!guard.IsLocked())
        return 0;
    // The effective MTU can only fall. For example, effective 1400 and SetMTU(1200) gives 1200; a
    // later SetMTU(1500) raises m_wLocalMTU but leaves 1200 in place.
    m_wLocalMTU = wMTU;
    if (wMTU < m_wEffectiveMTU)
        m_wEffectiveMTU = wMTU;
    // Only the send queue follows: the peer never learns this MTU, so the receive queue keeps
    // taking blocks of the default MTU, the largest a peer sends.
    m_oSndQueue.SetMTU(m_wEffectiveMTU);
    LogModule_Write(LOG_LEVEL_INF,
                    "[%d]CHRUdp::SetMTU, m_wLocalMTU[%d], m_wEffectiveMTU[%d], m_iVRUDPHandle[%d], Addr[%s:%d]",
                    m_iVRUDPHandle, m_wLocalMTU, m_wEffectiveMTU, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort);
    return 1;
}

// The port must match exactly. The address compares case-insensitively over at most the buffer's
// size.
bool CHRUdp::CheckAddr(const char *pAddr, uint16_t wPort) const {
    return wPort == m_wRemotePort && YAR_Strncasecmp(pAddr, m_szRemoteAddr, sizeof m_szRemoteAddr) == 0;
}

// ---- receiving ----

int CHRUdp::ManageRecvData(const uint8_t *pData, int iDataLength, int *pbHasData, int *piDataNum) {
    // Every datagram, even a malformed one, sets the keep-alive tick to 0, which CheckDoKeepLive
    // reads as "start counting silence now". Returns DoData's result for data packets and -1 for a
    // missing or short packet. Every other type returns 0.
    m_dwKeepLiveTick = 0;
    if (!m_bFirstRecvLogged) {
        m_bFirstRecvLogged = 1;
        LogModule_Write(LOG_LEVEL_INF, "[%d]CHRUdp::ManageRecvData, First Packet, iDataLength[%d], Addr[%s:%d]",
                        m_iVRUDPHandle, iDataLength, m_szRemoteAddr, m_wRemotePort);
    }
    if (!pData || iDataLength < kCommonHeadLen)
        return -1;
    CommonHead h = ParseCommonHead(pData);
    switch (h.byType) {
    case PKT_DATA:
        return DoData(pData, iDataLength, pbHasData, piDataNum);
    case PKT_INIT_ACK:
        DoInitAck(pData, iDataLength);
        break;
    case PKT_NONE:
        break;
    case PKT_ACK:
        DoAck(pData, iDataLength);
        break;
    case PKT_FIN:
        DoFin(pData, iDataLength);
        break;
    case PKT_FIN_RET:
        // FIN_RET counts only when it carries this connection's recognize code.
        if (h.dwWord == m_dwRecognizeCode)
            m_bFinRetRecv = 1;
        else
            LogModule_Write(LOG_LEVEL_ERR,
                            "[%d]CHRUdp::DoFinRet, m_iVRUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                            "m_dwRecognizeCode[%u]",
                            m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, h.dwWord,
                            m_dwRecognizeCode.load());
        break;
    case PKT_HEART:
        // A heartbeat is answered at once, addressed to the peer's session.
        SendControl(PKT_HEART_RET, m_wRemoteSessionId);
        break;
    case PKT_HEART_RET:
        m_dwKeepLiveTick = 0;
        break;
    case PKT_RESET:
        DoReset();
        break;
    default:
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::ProcessData, Invalid byPacketType[%d], m_iVRUDPHandle[%d], Addr[%s:%d], "
                        "m_dwRecognizeCode[%u]",
                        m_iVRUDPHandle, h.byType, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, m_dwRecognizeCode.load());
        break;
    }
    return 0;
}

// Checks the head length against the negotiated version and applies the acknowledgement the packet
// carries. It stores any block that is not behind m_dwNeedSeq. An ack is sent for every packet
// whose head passes, old or repeated blocks included, so the peer always learns the current need
// sequence.
int CHRUdp::DoData(const uint8_t *pData, int iLen, int *pbHasData, int *piDataNum) {
    // The fifth byte carries the data head length.
    int iHeadLen = pData[4];
    // The head length comes from the network: only the negotiated one, inside the packet, counts.
    if (iHeadLen != DataHeadLen(m_byVersion) || iHeadLen > iLen) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::DoData, Invalid byHeadLength[%d], iDataLen[%d], byVersion[%d], Addr[%s:%d]",
                        m_iVRUDPHandle, iHeadLen, iLen, m_byVersion.load(), m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    // The block's sequence sits at offset 8, and the word at offset 12 is applied as an
    // acknowledgement of this side's blocks.
    uint32_t dwSeq = GetBE32(pData + 8);
    ApplyAck(GetBE32(pData + 12), GetBE32(pData + 12));
    // Signed distance with wraparound. With m_dwNeedSeq 100, sequence 100 gives 0 (in order) and
    // 105 gives 5 (stored early). 98 gives -2, which is old and only acknowledged. Anything
    // kRingSlots or more ahead is refused.
    int32_t iAhead = SeqDiff(dwSeq, m_dwNeedSeq);
    if (iAhead >= kRingSlots) {
        // It would alias the slot of a block still missing.
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::DoData, Too Far Ahead, dwSequence[%u], m_dwNeedSeq[%u], Addr[%s:%d]",
                        m_iVRUDPHandle, dwSeq, m_dwNeedSeq, m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    if (SeqDiff(dwSeq, m_dwHighestRecv) > 0)
        m_dwHighestRecv = dwSeq;
    if (iAhead >= 0) {
        VRUDP_RECV_NODE *pNode = m_oRecvQueue.GetEmptyBuffer();
        if (!pNode || !pNode->pBuf)
            return -1;
        // Before it is filled, the node's length field holds its buffer capacity.
        if (uint32_t(iLen) > pNode->dwLen) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[%d]CHRUdp::ManageRecvData, iDataLen[%d] < iDataLength[%d], m_iVRUDPHandle[%d], "
                            "Addr[%s:%d]",
                            m_iVRUDPHandle, (int)pNode->dwLen, iLen, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort);
            return -1;
        }
        std::memcpy(pNode->pBuf, pData, size_t(iLen));
        pNode->dwLen = uint32_t(iLen);
        pNode->byType = PKT_DATA;
        // The top two bits of the sixth byte give the block's position within its message.
        pNode->byUnitPos = uint8_t(pData[5] >> 6);
        pNode->dwSeq = dwSeq;
        uint32_t dwOldNeed = m_dwNeedSeq;
        // InsertArray may advance m_dwNeedSeq over the blocks that have become contiguous. The
        // last argument tells it whether this block was the one needed next.
        if (m_oRecvQueue.InsertArray(pNode, &m_dwNeedSeq, iAhead == 0) != 0) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[%d]CHRUdp::DoData, InsertArray Failed, m_iVRUDPHandle[%d], Addr[%s:%d], m_dwNeedSeq[%d]",
                            m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, (int)m_dwNeedSeq);
            return -1;
        }
        // The count is the number of blocks that became in order. If the need sequence moves from
        // 100 to 104, *piDataNum is 4.
        if (m_dwNeedSeq != dwOldNeed) {
            m_oSndQueue.UpdateNeedSeq(m_dwNeedSeq);
            if (pbHasData)
                *pbHasData = 1;
            if (piDataNum)
                *piDataNum = int(m_dwNeedSeq - dwOldNeed);
        }
        // A ring holding 128 units with no message end can never complete, so the connection ends.
        if (m_oRecvQueue.IsStalled())
            Expire("128 Units Without End");
    }
    SendAck();
    return 0;
}

// The accepted range runs from m_dwSendBase-1 (a repeat of the last ack) to m_dwSentEnd-1 (the
// last block sent). For example, with base 10 and sent end 15, acks 9 to 14 are taken. Ack 9
// leaves the base at 10, and ack 12 moves it to 13.
void CHRUdp::ApplyAck(uint32_t dwAck, uint32_t dwRttSeq) {
    {
        CGuard guard(&m_csLock);
        if (!guard.IsLocked())
            return;
        // Only what was really sent can be acknowledged; anything else would skip real blocks.
        if (SeqDiff(dwAck, m_dwSendBase - 1) < 0 || SeqDiff(dwAck, m_dwSentEnd - 1) > 0) {
            LogModule_Write(LOG_LEVEL_DBG,
                            "[%d]CHRUdp::ApplyAck, Ignored, dwAck[%u], m_dwSendBase[%u], m_dwSentEnd[%u], Addr[%s:%d]",
                            m_iVRUDPHandle, dwAck, m_dwSendBase, m_dwSentEnd, m_szRemoteAddr, m_wRemotePort);
            return;
        }
        // The RTT is sampled before the base moves, while the acknowledged block is still in the
        // send queue.
        UpdateRTT(dwRttSeq);
        if (SeqDiff(dwAck, m_dwSendBase) >= 0)
            m_dwSendBase = dwAck + 1;
        m_oSndQueue.UpdateWindow(dwAck);
    }
    // The window opened: new blocks need not wait for the next 80-ms pass.
    SendDataToSocket();
}

// An ack carries the recognize code at offset 8, the RTT sequence at 12 and the acknowledged
// sequence at 16. A mismatched code drops the whole ack.
void CHRUdp::DoAck(const uint8_t *pData, int iLen) {
    if (iLen < kAckLen) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::DoAck, iDataLen[%d] < 20, Addr[%s:%d]", m_iVRUDPHandle, iLen,
                        m_szRemoteAddr, m_wRemotePort);
        return;
    }
    uint32_t dwCode = GetBE32(pData + 8);
    if (dwCode != m_dwRecognizeCode) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::DoAck, m_iVRUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                        "m_dwRecognizeCode[%u], dwSequence[0x%X]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, dwCode, m_dwRecognizeCode.load(),
                        GetBE32(pData + 16));
        return;
    }
    ApplyAck(GetBE32(pData + 16), GetBE32(pData + 12));
}

void CHRUdp::DoInitAck(const uint8_t *pData, int iLen) {
    if (iLen < kInitAckLen) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::DoInitAck, iDataLen[%d] < 14, Addr[%s:%d]", m_iVRUDPHandle, iLen,
                        m_szRemoteAddr, m_wRemotePort);
        return;
    }
    CommonHead h = ParseCommonHead(pData);
    if (h.dwWord != m_dwRecognizeCode) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::DoInitAck, m_iVRUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                        "m_dwRecognizeCode[%u]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, h.dwWord, m_dwRecognizeCode.load());
        return;
    }
    m_wRemoteSessionId = GetBE16(pData + 12);
    // The lower of the two versions wins: a peer at 3 with a local version of 2 gives 2.
    m_byVersion = h.byTopBits < m_byLocalVersion ? h.byTopBits : m_byLocalVersion;
    m_bConnected = 1;
    // Wakes a caller waiting in CondTimeWait for the connection to be accepted.
    Signal();
}

void CHRUdp::DoFin(const uint8_t *pData, int iLen) {
    uint32_t dwCode = GetBE32(pData + 8);
    if (iLen < kCommonHeadLen || dwCode != m_dwRecognizeCode) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::DoFin, m_iVRUDPHandle[%d], Addr[%s:%d], iRecognizeCode[%u] != "
                        "m_dwRecognizeCode[%u]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, dwCode, m_dwRecognizeCode.load());
        return;
    }
    // The answer still names the peer's session, which is closed from here on.
    uint16_t wOld = m_wRemoteSessionId.exchange(kNoSession);
    // Once the peer has closed, ResendData stops repeating blocks.
    m_bClosedByPeer = 1;
    SendControl(PKT_FIN_RET, wOld);
}

// Marks the session closed and FIN_RET as received. ResendData then stops, and a later SendFin
// sends no FIN.
void CHRUdp::DoReset() {
    LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::DoReset, m_iVRUDPHandle[%d], Addr[%s:%d]", m_iVRUDPHandle,
                    m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort);
    m_wRemoteSessionId = kNoSession;
    m_bClosedByPeer = 1;
    m_bFinRetRecv = 1;
}

// Only a block that has been sent and not yet sampled gives a sample, so each block is sampled at
// most once. The time runs from the block's first send, so a resent block measures from its first
// transmission.
int CHRUdp::UpdateRTT(uint32_t dwSequence) {
    VRUDP_SEND_BLOCK *pBlock = m_oSndQueue.getBlockBySeq(dwSequence);
    if (!pBlock || pBlock->bySampled || pBlock->bySendCount == 0)
        return 0;
    pBlock->bySampled = 1;
    uint32_t dwNow = VRUDP_GetTickMs();
    m_Rtt.Sample(int32_t(dwNow - pBlock->dwFirstSend), dwNow);
    return 1;
}

// ---- sending ----

int CHRUdp::SendControl(uint8_t byType, uint16_t wSession) {
    uint8_t abyPkt[kCommonHeadLen];
    int iLen = BuildPlain(abyPkt, byType, m_byVersion, wSession, m_dwRecognizeCode.load());
    return m_oHRSocket.SendToRemote(abyPkt, iLen) == iLen ? 0 : -1;
}

int CHRUdp::SendAck() {
    uint8_t abyPkt[kAckLen];
    // The ack carries the highest sequence seen and m_dwNeedSeq-1, the last in-order block. A need
    // sequence of 100 acknowledges 99.
    int iLen = BuildAck(abyPkt, m_byVersion, m_wRemoteSessionId, m_dwRecognizeCode, m_dwHighestRecv, m_dwNeedSeq - 1);
    return m_oHRSocket.SendToRemote(abyPkt, iLen) == iLen ? 0 : -1;
}

int CHRUdp::SendInitData() {
    uint8_t abyPkt[kCommonHeadLen];
    // The init packet offers the local version and carries this connection's handle as its session
    // id.
    int iLen = BuildInit(abyPkt, m_byLocalVersion, uint16_t(m_iVRUDPHandle), m_dwRecognizeCode.load());
    return m_oHRSocket.SendToRemote(abyPkt, iLen) == iLen ? 0 : -1;
}

int CHRUdp::SendInitAckData() {
    // The version is clamped to the local one before it is announced in the init-ack.
    if (m_byVersion > m_byLocalVersion)
        m_byVersion = m_byLocalVersion;
    uint8_t abyPkt[kInitAckLen];
    int iLen = BuildInitAck(abyPkt, m_byVersion, m_wRemoteSessionId, m_dwRecognizeCode, uint16_t(m_iVRUDPHandle));
    return m_oHRSocket.SendToRemote(abyPkt, iLen) == iLen ? 0 : -1;
}

// Returns 0 when queued, kMsgTooLong for an oversized message and -1 when the peer's session is
// closed. Any other value is the send queue's result, such as kNoEnoughBuf.
int CHRUdp::QueueMessage(const uint8_t *pData, int iLen) {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked())
        return 0;
    // A longer message could never be reassembled in the 128-slot receive ring. The block size
    // is read under the lock SetMTU takes, so it cannot shrink before the message is cut.
    int iMax = kMaxMsgBlocks * m_oSndQueue.GetOneDataSize();
    if (iLen > iMax) {
        LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::SendTo, iBufLen[%d] > Max[%d], Addr[%s:%d]", m_iVRUDPHandle,
                        iLen, iMax, m_szRemoteAddr, m_wRemotePort);
        return kMsgTooLong;
    }
    // The peer's session id is read once, so the check and the insert use the same value even if
    // DoFin clears it meanwhile.
    uint16_t wRemote = m_wRemoteSessionId;
    if (wRemote == kNoSession) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::SendData, Remote Link Closed, m_wRemoteSessionId[%d], m_iVRUDPHandle[%d], "
                        "Addr[%s:%d]",
                        m_iVRUDPHandle, wRemote, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort);
        return -1;
    }
    return m_oSndQueue.InsertDataToSendList(pData, iLen, wRemote, uint16_t(m_iVRUDPHandle), m_byVersion,
                                            m_dwRecognizeCode.load());
}

// The address argument is ignored; the message goes to the connected peer. Only kNoEnoughBuf is
// retried, 100 ms apart, until nTimeOut ms have been waited. With nTimeOut 250, attempts come at
// 0, 100, 200 and 300 ms before giving up, and 0 means one attempt. Returns iBufLen or -1.
int CHRUdp::SendTo(const void *pData, int iBufLen, const VRUDP_SOCK_ADDR *, uint32_t nTimeOut) {
    if (m_bStop) {
        SetError(MORVA_ERR_NOT_READY);
        return -1;
    }
    if (m_bKeepLiveExpired) {
        SetError(MORVA_ERR_SEND);
        return -1;
    }
    if (!m_bFirstSend.exchange(1)) {
        LogModule_Write(LOG_LEVEL_INF, "[%d]CHRUdp::SendTo, First Send, iBufLen[%d], Addr[%s:%d]", m_iVRUDPHandle,
                        iBufLen, m_szRemoteAddr, m_wRemotePort);
    }
    int iResult = -1;
    uint32_t dwWaited = 0;
    bool bLogged = false;
    while (!m_bStop) {
        int iRet = QueueMessage(static_cast<const uint8_t *>(pData), iBufLen);
        if (iRet == 0) {
            iResult = iBufLen;
            break;
        }
        if (iRet == kMsgTooLong) {
            SetError(MORVA_ERR_PARAM);
            break;
        }
        if (iRet != kNoEnoughBuf) {
            // -1 is the closed-session case, which QueueMessage has already logged.
            if (iRet != -1)
                LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::SendTo, InsertDataToSendList Failed, iRet[%d], Addr[%s:%d]",
                                m_iVRUDPHandle, iRet, m_szRemoteAddr, m_wRemotePort);
            break;
        }
        if (!bLogged) {
            bLogged = true;
            LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::SendTo, VRUDP_NOENOUGH_BUF, iBufLen[%d], Addr[%s:%d]",
                            m_iVRUDPHandle, iBufLen, m_szRemoteAddr, m_wRemotePort);
        }
        if (dwWaited >= nTimeOut)
            break;
        YAR_Sleep(kQueueRetryMs);
        dwWaited += kQueueRetryMs;
    }
    // Runs even after a failure, so blocks queued earlier are still pushed out.
    SendDataToSocket();
    return iResult;
}

// Sends new blocks in queue order while they stay within kSendWindow of m_dwSendBase. With base
// 50, sequence 50+kSendWindow still goes and the next one waits. m_dwSentEnd records one past the
// highest block sent, which bounds what ApplyAck accepts.
int CHRUdp::SendDataToSocket() {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked())
        return 0;
    while (!m_bStop) {
        VRUDP_SEND_BLOCK *pBlock = m_oSndQueue.getSendBlock();
        if (!pBlock || SeqDiff(pBlock->dwSeq, m_dwSendBase) > kSendWindow)
            break;
        uint32_t dwNow = VRUDP_GetTickMs();
        pBlock->dwLastSend = dwNow;
        if (pBlock->bySendCount == 0)
            pBlock->dwFirstSend = dwNow;
        // The count is raised before the send, so a failed attempt still counts toward
        // kMaxSendCount.
        pBlock->bySendCount++;
        // A failed send (full buffer, a netfilter drop) leaves the block for the next pass.
        if (m_oHRSocket.SendToRemote(pBlock->pBuf, int(pBlock->dwLen)) != int(pBlock->dwLen))
            break;
        if (SeqDiff(pBlock->dwSeq + 1, m_dwSentEnd) > 0)
            m_dwSentEnd = pBlock->dwSeq + 1;
        m_oSndQueue.NextCur();
    }
    return 0;
}

// Handles one block per call. The resend cursor is reset each time, so this is always the first
// block getResendBlock yields. It goes out again only when its last send is at least the current
// RTO ago.
int CHRUdp::ResendData() {
    if (m_bClosedByPeer || m_bFin)
        return 0;
    CGuard guard(&m_csLock);
    if (!guard.IsLocked())
        return 0;
    m_oSndQueue.ResetResendCursor();
    VRUDP_SEND_BLOCK *pBlock = m_oSndQueue.getResendBlock();
    if (!pBlock)
        return 0;
    uint32_t dwNow = VRUDP_GetTickMs();
    // Unsigned subtraction keeps the age correct across tick wraparound.
    if (dwNow - pBlock->dwLastSend < m_Rtt.GetRTO())
        return 0;
    // Each block therefore goes out at most kMaxSendCount - 1 times in all before the connection
    // expires.
    if (++pBlock->bySendCount >= kMaxSendCount) {
        // Releasing it as acknowledged would lose it silently; the connection ends instead.
        Expire("Resend Limit");
        return -1;
    }
    pBlock->dwLastSend = dwNow;
    int iRet = m_oHRSocket.SendToRemote(pBlock->pBuf, int(pBlock->dwLen));
    LogModule_Write(LOG_LEVEL_DBG, "[%d]CHRUdp::ResendData, dwSequence[%u], bySendCount[%d], iRet[%d], Addr[%s:%d]",
                    m_iVRUDPHandle, pBlock->dwSeq, pBlock->bySendCount, iRet, m_szRemoteAddr, m_wRemotePort);
    return 0;
}

// Resends run before new blocks, and each step takes the lock on its own.
void CHRUdp::TransferStep() {
    ResendData();
    SendDataToSocket();
}

// Sets both flags: SendTo then fails with MORVA_ERR_SEND, while ResendData and DeliverData stop.
void CHRUdp::Expire(const char *pWhy) {
    LogModule_Write(LOG_LEVEL_ERR, "[%d]CHRUdp::Expire, %s, m_iVRUDPHandle[%d], m_wRemoteSessionId[%d], Addr[%s:%d]",
                    m_iVRUDPHandle, pWhy, m_iVRUDPHandle, (int)m_wRemoteSessionId.load(), m_szRemoteAddr,
                    m_wRemotePort);
    m_bKeepLiveExpired = 1;
    m_bFin = 1;
}

// ---- keep-alive and close ----

void CHRUdp::CheckDoKeepLive(uint32_t dwNow) {
    if (m_bKeepLiveExpired)
        return;
    uint32_t dwTick = m_dwKeepLiveTick;
    if (dwTick == 0) {
        m_dwKeepLiveTick = dwNow;
        dwTick = dwNow;
    }
    int32_t iSilence = int32_t(dwNow - dwTick);
    if (m_iMode == ENUM_VRUDP_MODE_CLIENT) {
        if (iSilence <= int32_t(kClientHeartMs))
            return;
        if (iSilence <= int32_t(kClientExpireMs)) {
            SendControl(PKT_HEART, m_wRemoteSessionId);
            return;
        }
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::CheckDoKeepLive, Timeout, m_iVRUDPHandle[%d], Addr[%s:%d], dwNewTimeTick[%d], "
                        "m_dwKeepLiveTick[%d]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, (int)dwNow, (int)dwTick);
    } else {
        if (iSilence <= int32_t(kServerExpireMs))
            return;
        LogModule_Write(LOG_LEVEL_ERR,
                        "[%d]CHRUdp::ServerDoKeepAlive, Timeout, m_iVRUDPHandle[%d], Addr[%s:%d], dwNewTimeTick[%d], "
                        "m_dwKeepLiveTick[%d]",
                        m_iVRUDPHandle, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, (int)dwNow, (int)dwTick);
    }
    m_bKeepLiveExpired = 1;
    m_bFin = 1;
}

// Reports the close to the owner with this connection's handle and peer address; no callback means
// no report.
void CHRUdp::CallBackLinkClose(VRUDP_RECV_CALLBACK fnCB, void *pUser) {
    if (!fnCB)
        return;
    VRUDP_RECV_DATA stData = {};
    stData.dwMsgType = VRUDP_MSG_CLOSE;
    stData.enumDataType = 1;
    stData.iVRUDPHandle = m_iVRUDPHandle;
    YAR_Strncpy(stData.szRemoteAddr, m_szRemoteAddr, sizeof stData.szRemoteAddr - 1);
    stData.wRemotePort = m_wRemotePort;
    fnCB(pUser, &stData);
}

// Only the first call sends; later calls return 0. A client sends up to kClientFinTries FINs
// kFinPauseMs apart and stops once m_bFinRetRecv is set, while a server sends one. Returns 0 if a
// send fails and 1 otherwise.
int CHRUdp::SendFin() {
    if (m_bFin.exchange(1))
        return 0;
    int iTries = m_iMode == ENUM_VRUDP_MODE_CLIENT ? kClientFinTries : 1;
    for (int i = 0; i < iTries && !m_bFinRetRecv; i++) {
        if (SendControl(PKT_FIN, m_wRemoteSessionId) != 0) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[%d]CHRUdp::SendFin, SendData Failed, iIndex[%d], m_iVRUDPHandle[%d], Addr[%s:%d], "
                            "m_dwRecognizeCode[%u]",
                            m_iVRUDPHandle, i, m_iVRUDPHandle, m_szRemoteAddr, m_wRemotePort, m_dwRecognizeCode.load());
            return 0;
        }
        if (iTries > 1)
            YAR_Sleep(kFinPauseMs);
    }
    return 1;
}

int CHRUdp::ShutDown(int iHow) {
    LogModule_Write(LOG_LEVEL_INF, "[%d]CHRUdp::ShutDown, iHow[%d], Addr[%s:%d]", m_iVRUDPHandle, iHow,
                    m_szRemoteAddr, m_wRemotePort);
    return m_oHRSocket.ShutDown(iHow);
}

// ---- reading ----

int CHRUdp::RecvOnePacket(uint8_t *pBuf, int iBufCount, VRUDP_SOCK_ADDR *pAddr) {
    if (pAddr) {
        YAR_Strncpy(pAddr->szAddr, m_szRemoteAddr, sizeof pAddr->szAddr - 1);
        pAddr->wPort = m_wRemotePort;
    }
    return m_oRecvQueue.ReadPacket(pBuf, iBufCount);
}

// The second read follows only a successful wait on the semaphore that Signal posts. A timeout, or
// a missing semaphore, returns 0.
int CHRUdp::RecvFromWithTimeOut(uint8_t *pBuf, int iBufCount, VRUDP_SOCK_ADDR *pAddr, uint32_t dwTimeOut) {
    int iRet = RecvOnePacket(pBuf, iBufCount, pAddr);
    if (iRet != 0)
        return iRet;
    if (CondTimeWait(dwTimeOut) != 0) {
        LogModule_Write(LOG_LEVEL_DBG,
                        "[%d]CHRUdp::RecvFromWithTimeOut, CondTimeWait Failed, m_iVRUDPHandle[%d], dwTimeOut[%d], "
                        "Addr[%s:%d]",
                        m_iVRUDPHandle, m_iVRUDPHandle, (int)dwTimeOut, m_szRemoteAddr, m_wRemotePort);
        return 0;
    }
    return RecvOnePacket(pBuf, iBufCount, pAddr);
}

// Drains complete messages to the callback, reusing the caller's buffer for each one, so pData is
// overwritten after the callback returns. The first message is marked VRUDP_MSG_FIRST and later
// ones VRUDP_MSG_DATA.
void CHRUdp::DeliverData(VRUDP_RECV_CALLBACK fnCB, void *pUser, uint8_t *pBuf, int iBufCount) {
    while (!m_bStop) {
        int iLen = m_oRecvQueue.ReadPacket(pBuf, iBufCount);
        if (iLen <= 0 || m_bFin || !fnCB)
            return;
        VRUDP_RECV_DATA stData = {};
        stData.dwMsgType = m_bFirstDelivery ? VRUDP_MSG_DATA : VRUDP_MSG_FIRST;
        m_bFirstDelivery = 1;
        stData.enumDataType = 1;
        stData.iVRUDPHandle = m_iVRUDPHandle;
        YAR_Strncpy(stData.szRemoteAddr, m_szRemoteAddr, sizeof stData.szRemoteAddr - 1);
        stData.wRemotePort = m_wRemotePort;
        stData.pData = pBuf;
        stData.iDataLen = iLen;
        fnCB(pUser, &stData);
    }
}

// Posting the semaphore wakes any RecvFromWithTimeOut waiter so it can see the stop.
void CHRUdp::RequestStop() {
    m_bStop = 1;
    Signal();
}

// Without a semaphore, -1 is returned at once instead of waiting.
int CHRUdp::CondTimeWait(uint32_t dwMs) {
    return m_bCreatedSem ? YAR_SemTimedWait(&m_Sem, int32_t(dwMs)) : -1;
}

void CHRUdp::Signal() {
    if (m_bCreatedSem)
        YAR_SemPost(&m_Sem);
}

}  // namespace Vorezi
