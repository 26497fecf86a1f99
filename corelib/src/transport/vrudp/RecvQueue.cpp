/*
 * Holds the received DATA packets of one connection until whole messages can be copied out. A
 * receiver takes a free node from GetEmptyBuffer, fills it and hands it to InsertArray, which
 * files it in ring slot seq % 128 and marks it in use. ReadPacket later copies the payloads of a
 * run of consecutive units ending in an END or SINGLE unit, then frees their nodes. Free nodes are
 * found by a cursor on a circular list threaded through the node groups; the list grows a group at
 * a time under a byte limit and is rebuilt from the in-use flags when the cursor reaches its tail.
 * InitQueue must run before any node is handed out, and ReleaseQueue frees every group at once.
 */
#include "transport/vrudp/RecvQueue.h"

#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "transport/vrudp/VRUDPGuard.h"
#include "yar/yar_error.h"

namespace Vorezi {

using namespace vrudp;

namespace {
// Byte size of one node record, used in the group byte count and the allocation log.
constexpr int kNodeSize = int(sizeof(VRUDP_RECV_NODE));
}

CRecvQueue::CRecvQueue() {
    // Without the mutex the queue stays unusable: InitQueue then returns 0 and ReleaseQueue only
    // raises the stop flag.
    if (YAR_MutexCreate(&m_csLock, 0) == 0)
        m_bCreatedLock = 1;
    else
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CRecvQueue::CRecvQueue, YAR_MutexCreate Failed, syserror[%d]",
                        MORVA_PTR_ARG(this), YAR_GetSystemLastError());
}

CRecvQueue::~CRecvQueue() {
    // Runs before the mutex is destroyed, since ReleaseQueue locks it to free the groups.
    ReleaseQueue();
    if (m_bCreatedLock)
        YAR_MutexDestroy(&m_csLock);
}

void CRecvQueue::ResetDefaults() {
    m_iRecvBufSize = kDefaultQueueBytes;
    m_iOneDataSize = kDefaultOneDataSize;
}

int CRecvQueue::InitQueue(int iVRUDPHandle) {
    // Defaults are restored before the first group is carved, so a node size or limit set earlier
    // does not carry over.
    ResetDefaults();
    m_iVRUDPHandle = iVRUDPHandle;
    return InitQueue();
}

// Returns 1 on success, -1 when the first group cannot be built, and 0 when the mutex was never
// created.
int CRecvQueue::InitQueue() {
    if (!m_bCreatedLock) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CRecvQueue::InitQueue, m_bCreatedLock is False, m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), m_iVRUDPHandle);
        return 0;
    }
    // Clears a stop left by ReleaseQueue, so GetEmptyBuffer can hand out nodes again.
    m_bStop = 0;
    VRUDP_RECV_NODE *pFirst = nullptr, *pLast = nullptr;
    if (ContructRecvList(&pFirst, &pLast) != 0)
        return -1;
    CGuard guard(&m_csLock);
    // m_pstFirstBlock is set only here, and GetEmptyBuffer returns null while it is null.
    m_pstFirstBlock = m_pstCurBlock = pFirst;
    m_pstTailBlock = pLast;
    return 1;
}

int CRecvQueue::ContructRecvList(VRUDP_RECV_NODE **ppFirst, VRUDP_RECV_NODE **ppLast) {
    CGuard guard(&m_csLock);
    bool bAllocFailed = false;
    if (!AddNodeGroup(m_pGroups, m_iOneDataSize, ppFirst, ppLast, &bAllocFailed)) {
        // A failure that is not an allocation failure returns -1 without a log.
        if (bAllocFailed)
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CRecvQueue::ContructRecvList, New Failed, dwOneNewUnitBytes[%d], "
                            "dwOneNewRecvBytes[%d], m_iVRUDPHandle[%d]",
                            MORVA_PTR_ARG(this), kNodeSize, NodeBufBytes(m_iOneDataSize), m_iVRUDPHandle);
        return -1;
    }
    // The running total that GetEmptyBuffer compares with m_iRecvBufSize; it drops back to 0 only
    // in ReleaseQueue.
    m_iTotalMallocSize += GroupBytes(kNodeSize, m_iOneDataSize);
    return 0;
}

int CRecvQueue::IncreaseRecvList() {
    VRUDP_RECV_NODE *pFirst = nullptr, *pLast = nullptr;
    if (ContructRecvList(&pFirst, &pLast) != 0)
        return -1;
    if (!m_pstCurBlock || m_pstCurBlock->bInUse) {
        // No free node was left: the new group alone is the free ring.
        m_pstCurBlock = pFirst;
    } else {
        // Otherwise the new group is spliced in right after the tail, so the ring stays closed and
        // the free nodes ahead of the cursor keep their order.
        pLast->pNext = m_pstTailBlock->pNext;
        m_pstTailBlock->pNext = pFirst;
    }
    // The new group's last node becomes the tail that UpdateRecvList stops at.
    m_pstTailBlock = pLast;
    return 0;
}

// Threads every node whose bInUse is not 1, across all groups, into one circle; with no free node,
// cursor and tail both become null.
void CRecvQueue::RebuildFreeRing() {
    VRUDP_RECV_NODE *pFirst = nullptr, *pLast = nullptr;
    for (uint8_t *pGroup : m_pGroups) {
        if (!pGroup)
            continue;
        auto *pNodes = reinterpret_cast<VRUDP_RECV_NODE *>(pGroup);
        for (int i = 0; i < kGroupNodes; i++) {
            if (pNodes[i].bInUse == 1)
                continue;
            if (pLast)
                pLast->pNext = &pNodes[i];
            else
                pFirst = &pNodes[i];
            pLast = &pNodes[i];
        }
    }
    if (pLast)
        pLast->pNext = pFirst;
    m_pstCurBlock = pFirst;
    m_pstTailBlock = pLast;
}

void CRecvQueue::UpdateRecvList() {
    if (!m_pstCurBlock)
        return;
    // Skips nodes taken since the cursor last moved; reaching the tail triggers a rebuild from the
    // in-use flags.
    while (m_pstCurBlock->bInUse && m_pstCurBlock != m_pstTailBlock)
        m_pstCurBlock = m_pstCurBlock->pNext;
    if (m_pstCurBlock == m_pstTailBlock)
        RebuildFreeRing();
}

VRUDP_RECV_NODE *CRecvQueue::GetEmptyBuffer() {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || m_bStop || !m_pstFirstBlock)
        return nullptr;
    UpdateRecvList();
    // The tail node is held back. Example: a rebuild that finds a single free node makes it both
    // cursor and tail, so a group is added, or null returned at the limit.
    if (!m_pstCurBlock || m_pstCurBlock == m_pstTailBlock) {
        // The limit is checked before adding, so the total can pass it by up to one group.
        if (m_iTotalMallocSize >= m_iRecvBufSize) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CRecvQueue::GetEmptyBuffer, m_iTotalMallocSize[%d] >= m_iRecvBufSize[%d], "
                            "m_iVRUDPHandle[%d]",
                            MORVA_PTR_ARG(this), m_iTotalMallocSize, m_iRecvBufSize, m_iVRUDPHandle);
            return nullptr;
        }
        if (IncreaseRecvList() != 0)
            return nullptr;
    }
    // The cursor is neither moved nor marked: until InsertArray sets bInUse, a second call returns
    // the same node.
    m_pstCurBlock->dwLen = uint32_t(NodeBufBytes(m_iOneDataSize));
    return m_pstCurBlock;
}

int CRecvQueue::InsertArray(VRUDP_RECV_NODE *pNode, uint32_t *pdwNeedSeq, int bInOrder) {
    if (!pNode || !pdwNeedSeq)
        return -1;
    {
        CGuard guard(&m_csLock);
        if (!guard.IsLocked()) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CRecvQueue::InsertArray, Lock m_csLock Failed, m_iVRUDPHandle[%d], syserror[%d]",
                            MORVA_PTR_ARG(this), m_iVRUDPHandle, YAR_GetSystemLastError());
            return -1;
        }
        // Example: sequence 300 lands in slot 44.
        uint32_t dwSlot = pNode->dwSeq % kRingSlots;
        // A held slot, with the same sequence or one 128 away, drops the new node, which stays
        // free for the next GetEmptyBuffer.
        if (m_pRing[dwSlot]) {
            LogModule_Write(LOG_LEVEL_DBG,
                            "[0x%X]CRecvQueue::InsertArray, The Seq is Already Exist, Drop the Packet, "
                            "dwSequence[%d], dwSlotSeq[%d], m_iVRUDPHandle[%d]",
                            MORVA_PTR_ARG(this), (int)pNode->dwSeq, (int)m_pRing[dwSlot]->dwSeq, m_iVRUDPHandle);
            return 0;
        }
        m_pRing[dwSlot] = pNode;
        pNode->bInUse = 1;
        m_iUnitCount++;
        // m_dwHighSlot becomes one past the highest slot filled: with it at 5, slot 7 sets it to
        // 8, and slot 127 wraps it to 0.
        if (int32_t(dwSlot - m_dwHighSlot) >= 0)
            m_dwHighSlot = (dwSlot + 1) % kRingSlots;
        // Example: with 10 needed and 10, 11 and 13 held, the needed sequence becomes 12.
        if (bInOrder) {
            // A slot only counts when it holds the very sequence wanted, never an alias 128 on.
            while (VRUDP_RECV_NODE *p = m_pRing[*pdwNeedSeq % kRingSlots]) {
                if (p->dwSeq != *pdwNeedSeq)
                    break;
                (*pdwNeedSeq)++;
            }
        }
    }
    return 0;
}

// Called with m_csLock held. A gap or a unit with the wrong sequence ends the search with 0; an
// END unit at offset 2 gives 3.
int CRecvQueue::FindWholeMessage() {
    for (uint32_t k = 0; k < kRingSlots && !m_bStop; k++) {
        VRUDP_RECV_NODE *p = m_pRing[(m_dwReadPos + k) % kRingSlots];
        if (!p || p->dwSeq != m_dwReadSeq + k)
            return 0;
        if (p->byUnitPos == UNIT_END || p->byUnitPos == UNIT_SINGLE)
            return int(k + 1);
    }
    return 0;
}

bool CRecvQueue::IsStalled() {
    CGuard guard(&m_csLock);
    // m_iUnitCount counts filled slots: InsertArray counts only the nodes it places and ReadPacket
    // uncounts each one it frees.
    return guard.IsLocked() && m_iUnitCount >= kRingSlots && FindWholeMessage() == 0;
}

int CRecvQueue::ReadPacket(uint8_t *pBuf, int iBufCount) {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked())
        return 0;
    if (!pBuf || iBufCount <= 0) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CRecvQueue::ReadPacket, Invalid Param, pbyBuffer[0x%X], iBufCount[%d], "
                        "m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pBuf), iBufCount, m_iVRUDPHandle);
        return 0;
    }
    int iUnits = FindWholeMessage();
    if (iUnits == 0)
        return 0;
    uint8_t byFirst = m_pRing[m_dwReadPos]->byUnitPos;
    // A run whose first unit is neither SINGLE nor BEGIN is still consumed, but nothing is copied
    // and 0 is returned.
    bool bDiscard = byFirst != UNIT_SINGLE && byFirst != UNIT_BEGIN;
    if (bDiscard)
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CRecvQueue::ReadPacket, Packet with No Begin Unit, Drop It, iBufCount[%d], "
                        "m_dwReadPos[%d], m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), iBufCount, (int)m_dwReadPos, m_iVRUDPHandle);
    // Check the whole message first, so a buffer that is too small leaves every unit in place.
    int iTotal = 0;
    for (int k = 0; k < iUnits; k++) {
        VRUDP_RECV_NODE *p = m_pRing[(m_dwReadPos + k) % kRingSlots];
        // Byte 4 of each stored packet is its head length and the payload follows it; a bad unit
        // leaves the whole message in the ring.
        uint32_t dwHead = p->dwLen >= 16 && p->pBuf ? p->pBuf[4] : 0;
        if (p->dwLen < 16 || !p->pBuf || dwHead > p->dwLen) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CRecvQueue::ReadPacket, Invalid Data, iDataLen[%d], pbyData[0x%X], "
                            "m_dwReadPos[%d], m_iVRUDPHandle[%d]",
                            MORVA_PTR_ARG(this), (int)p->dwLen, MORVA_PTR_ARG(p->pBuf), (int)m_dwReadPos,
                            m_iVRUDPHandle);
            return 0;
        }
        // Example: two 100-byte units with 16-byte heads give 84 + 84 = 168 bytes, so a 160-byte
        // buffer leaves both in place.
        iTotal += int(p->dwLen - dwHead);
        if (!bDiscard && iTotal > iBufCount) {
            LogModule_Write(LOG_LEVEL_ERR,
                            "[0x%X]CRecvQueue::ReadPacket, Data Length[%d] > Buffer Length[%d], m_iVRUDPHandle[%d]",
                            MORVA_PTR_ARG(this), iTotal, iBufCount, m_iVRUDPHandle);
            return 0;
        }
    }
    int iCopied = 0;
    for (int k = 0; k < iUnits; k++) {
        // The read position moves one slot per unit, so each unit is found at m_dwReadPos.
        VRUDP_RECV_NODE *p = m_pRing[m_dwReadPos];
        uint32_t dwPayload = p->dwLen - p->pBuf[4];
        if (!bDiscard) {
            std::memcpy(pBuf + iCopied, p->pBuf + p->pBuf[4], dwPayload);
            iCopied += int(dwPayload);
        }
        // Clearing bInUse is all it takes to free a node; the cursor and the free-ring rebuild
        // both go by this flag.
        p->bInUse = 0;
        m_iUnitCount--;
        m_pRing[m_dwReadPos] = nullptr;
        m_dwReadPos = (m_dwReadPos + 1) % kRingSlots;
        m_dwReadSeq++;
    }
    if (bDiscard) {
        LogModule_Write(LOG_LEVEL_DBG,
                        "[0x%X]CRecvQueue::ReadPacket, Drop an Error Pack, iBufCount[%d], m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), iBufCount, m_iVRUDPHandle);
        return 0;
    }
    return iCopied;
}

int CRecvQueue::GetLostSeq(uint32_t *pArray, int iArrayBytes, uint32_t dwStartSeq) {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || !pArray || iArrayBytes <= 0)
        return 0;
    int iMax = iArrayBytes / 4;
    int iCount = 0;
    uint32_t dwSlot = m_dwReadPos;
    // Sequences are counted one per slot from the one stored in the read slot, or from dwStartSeq
    // when that slot is empty.
    uint32_t dwSeq = m_pRing[dwSlot] ? m_pRing[dwSlot]->dwSeq : dwStartSeq;
    for (int k = 0; k < kRingSlots && !m_bStop; k++) {
        if (!m_pRing[dwSlot]) {
            // Example: read position 0, m_dwHighSlot 5, slots 0, 2 and 4 holding 40, 42 and 44:
            // the array gets 41 and 43, slot 5 ends the scan, and 8 is returned.
            if (iCount >= iMax || int32_t(dwSlot - m_dwHighSlot) >= 0)
                break;
            pArray[iCount++] = dwSeq;
        }
        dwSeq++;
        dwSlot = (dwSlot + 1) % kRingSlots;
    }
    return iCount * 4;
}

void CRecvQueue::SetRecvBufSize(int iSize) {
    if (iSize == 0)
        return;
    CGuard guard(&m_csLock);
    // Only later growth is limited; a smaller size frees no group already carved.
    m_iRecvBufSize = iSize;
}

void CRecvQueue::ResetRecvBufSize() {
    CGuard guard(&m_csLock);
    m_iRecvBufSize = kDefaultQueueBytes;
}

void CRecvQueue::SetMTU(uint16_t wMTU) {
    CGuard guard(&m_csLock);
    // A larger size would make GetEmptyBuffer promise more than the carved buffers hold.
    m_iOneDataSize = OneDataSizeForMTU(wMTU, m_iOneDataSize, m_pGroups[0] != nullptr);
}

void CRecvQueue::ReleaseQueue() {
    // Raised even without a mutex, so GetEmptyBuffer refuses nodes until InitQueue clears it.
    m_bStop = 1;
    if (!m_bCreatedLock)
        return;
    {
        CGuard guard(&m_csLock);
        for (auto &pGroup : m_pGroups) {
            delete[] pGroup;
            pGroup = nullptr;
        }
        // The ring pointed into the freed groups, so it is cleared with them, and reading restarts
        // at slot 0 and sequence 0.
        std::memset(m_pRing, 0, sizeof m_pRing);
        m_pstCurBlock = m_pstTailBlock = m_pstFirstBlock = nullptr;
        m_iTotalMallocSize = 0;
        m_dwReadPos = m_dwReadSeq = m_dwHighSlot = 0;
        m_iUnitCount = 0;
    }
    // Limit and node size return to their defaults, so this connection's settings do not reach the
    // next InitQueue.
    ResetDefaults();
    m_iVRUDPHandle = -1;
}

}  // namespace Vorezi
