/*
 * Keeps one connection's outgoing messages as blocks in a ring of 16-node groups until they are
 * acknowledged. InitQueue builds the first group. InsertDataToSendList cuts each message into
 * blocks at the tail, and splices in another group when the tail would meet the head and the byte
 * limit still allows one. getSendBlock and NextCur walk the current cursor for first sends, and
 * getResendBlock walks the resend cursor over blocks already sent. ReleaseUpTo moves the head past
 * acknowledged blocks. Cursors and counters share m_csLock: public methods take it, while
 * FreeBlockCount and the private helpers expect it held.
 */
#include "transport/vrudp/SndQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Module/Log/LogModule.h"
#include "transport/vrudp/VRUDPGuard.h"
#include "yar/yar_error.h"

namespace Vorezi {

using namespace vrudp;

namespace {
// Node size counted in every group's bytes. It must match what AddNodeGroup allocates per node, or
// the limit and the free estimate would drift.
constexpr int kBlockSize = int(sizeof(VRUDP_SEND_BLOCK));
constexpr int kErrParam = 10005;
constexpr int kErrAlloc = 10004;
}

// If the mutex cannot be created, m_bCreatedLock stays 0. InitQueue then returns 0, and
// ReleaseQueue does nothing.
CSndQueue::CSndQueue() {
    if (YAR_MutexCreate(&m_csLock, 0) == 0)
        m_bCreatedLock = 1;
    else
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSndQueue::CSndQueue, YAR_MutexCreate Failed, syserror[%d]",
                        MORVA_PTR_ARG(this), YAR_GetSystemLastError());
}

CSndQueue::~CSndQueue() {
    ReleaseQueue();
    if (m_bCreatedLock)
        YAR_MutexDestroy(&m_csLock);
}

// Returns 0 and adds the group's bytes to the total. Returns -1 when the group table is full and
// nothing was allocated, and kErrAlloc when allocation failed.
int CSndQueue::ContructSendList(VRUDP_SEND_BLOCK **ppFirst, VRUDP_SEND_BLOCK **ppLast) {
    bool bAllocFailed = false;
    if (!AddNodeGroup(m_pGroups, m_iOneDataSize, ppFirst, ppLast, &bAllocFailed)) {
        if (!bAllocFailed)
            return -1;
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSndQueue::ContructSendList, New Failed, dwOneNewUnitBytes[%d], "
                        "dwOneNewRecvBytes[%d], m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), kBlockSize, NodeBufBytes(m_iOneDataSize), m_iVRUDPHandle);
        return kErrAlloc;
    }
    m_iTotalMallocSize += GroupBytes(kBlockSize, m_iOneDataSize);
    return 0;
}

int CSndQueue::InitQueue() {
    if (!m_bCreatedLock)
        return 0;
    CGuard guard(&m_csLock);
    VRUDP_SEND_BLOCK *pFirst = nullptr, *pLast = nullptr;
    if (ContructSendList(&pFirst, &pLast) != 0)
        return -1;
    // A fresh ring with every cursor on its first node means empty: tail equals head and current,
    // and 15 of the 16 nodes count as free.
    m_pstCurBlock = m_pstTailBlock = m_pstHeadBlock = m_pstResendBlock = pFirst;
    return 1;
}

// Links a new group between the tail and the head.
int CSndQueue::IncreaseSendList() {
    // Checked before allocating, so a group is added whenever the total is still below the limit.
    // The total can therefore pass the limit by less than one group.
    if (m_iTotalMallocSize >= m_iSendBufSize) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSndQueue::IncreaseSendList, m_iTotalMallocSize[%d] >= m_iSendBufSize[%d], "
                        "m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), m_iTotalMallocSize, m_iSendBufSize, m_iVRUDPHandle);
        return -1;
    }
    VRUDP_SEND_BLOCK *pFirst = nullptr, *pLast = nullptr;
    int iRet = ContructSendList(&pFirst, &pLast);
    if (iRet != 0)
        return iRet;
    // Growth happens only when the node after the tail is the head, so the new group lands between
    // tail and head. The new group's last node links to the head.
    pLast->pNext = m_pstTailBlock->pNext;
    m_pstTailBlock->pNext = pFirst;
    return 0;
}

// Counts the nodes from after the tail up to the head, plus 16 per group the limit and the table
// still allow. It dereferences m_pstTailBlock, so the ring must already be built.
int CSndQueue::FreeBlockCount() {
    int iFree = 0;
    for (VRUDP_SEND_BLOCK *p = m_pstTailBlock->pNext; p != m_pstHeadBlock; p = p->pNext)
        iFree++;
    if (m_iTotalMallocSize < m_iSendBufSize) {
        int iGroup = GroupBytes(kBlockSize, m_iOneDataSize);
        // Rounds up to match IncreaseSendList, which adds a group while any room is left. Example:
        // 50001 bytes of room and 25000-byte groups give 3.
        int iGroups = (m_iSendBufSize - m_iTotalMallocSize + iGroup - 1) / iGroup;
        // Small blocks fill the group table before the byte limit: count only groups it can take.
        int iEntries = 0;
        for (uint8_t *pGroup : m_pGroups)
            iEntries += pGroup == nullptr;
        // AddNodeGroup fails once the table is full, so only empty entries can still become
        // groups.
        iFree += kGroupNodes * std::min(iGroups, iEntries);
    }
    return iFree;
}

int CSndQueue::InsertDataToSendList(const uint8_t *pData, int iDataLength, uint16_t wRemoteSession,
                                    uint16_t wOwnSession, uint8_t byVersion, uint32_t dwRecognizeCode) {
    if (!pData || iDataLength <= 0) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSndQueue::InsertDataToSendList, Invalid Param, pbyData[0x%X], iDataLength[%d], "
                        "m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pData), iDataLength, m_iVRUDPHandle);
        return kErrParam;
    }
    // Guards the division below against a zero block size.
    if (m_iOneDataSize <= 0)
        return -1;
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || !m_pstTailBlock)
        return -1;
    // Blocks needed, rounded up. Example: 3000 bytes with a 1438-byte payload need 3 blocks.
    int iBlocks = (iDataLength + m_iOneDataSize - 1) / m_iOneDataSize;
    // Checked before any block is written, so kNoEnoughBuf leaves the ring untouched.
    if (FreeBlockCount() < iBlocks) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSndQueue::InsertDataToSendList, Buffer is Full, iCount[%d], m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), iBlocks, m_iVRUDPHandle);
        return kNoEnoughBuf;
    }
    // Fields set here stay the same for every block of the message; only the position and sequence
    // change per block.
    DataHead head{byVersion, 0, wRemoteSession, 0, m_dwNeedSeq - 1, wOwnSession, dwRecognizeCode};
    for (int i = 0; i < iBlocks; i++) {
        // Keeping at least one node between tail and head keeps tail equal to head meaning empty.
        if (m_pstTailBlock->pNext == m_pstHeadBlock) {
            int iRet = IncreaseSendList();
            if (iRet != 0)
                return iRet;
        }
        VRUDP_SEND_BLOCK *pBlock = m_pstTailBlock;
        // The last block takes the remainder. Example: 3000 bytes at 1438 per block gives 1438,
        // 1438 and 124.
        int iPayload = i == iBlocks - 1 ? iDataLength - i * m_iOneDataSize : m_iOneDataSize;
        if (iBlocks == 1)
            head.byUnitPos = UNIT_SINGLE;
        else if (i == 0)
            head.byUnitPos = UNIT_BEGIN;
        else if (i == iBlocks - 1)
            head.byUnitPos = UNIT_END;
        else
            head.byUnitPos = UNIT_MIDDLE;
        // Each block takes the next sequence, so a 3-block message uses three consecutive numbers.
        head.dwSeq = m_dwNextSeq;
        pBlock->dwSeq = m_dwNextSeq;
        // Blocks are reused after release, so the previous send history is cleared.
        pBlock->bySendCount = 0;
        pBlock->bySampled = 0;
        pBlock->dwLastSend = 0;
        pBlock->dwFirstSend = 0;
        int iHead = BuildDataHead(pBlock->pBuf, head);
        std::memcpy(pBlock->pBuf + iHead, pData + size_t(i) * m_iOneDataSize, size_t(iPayload));
        pBlock->dwLen = uint32_t(iHead + iPayload);
        m_dwNextSeq++;
        // Advancing the tail makes the block visible to getSendBlock.
        m_pstTailBlock = pBlock->pNext;
    }
    // Counts messages, not blocks.
    m_iMsgCount++;
    return 0;
}

// Returns the block at the current cursor without moving it; NextCur advances it after the send.
// Returns null once the cursor reaches the tail.
VRUDP_SEND_BLOCK *CSndQueue::getSendBlock() {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || !m_pstCurBlock || m_pstCurBlock == m_pstTailBlock)
        return nullptr;
    return m_pstCurBlock;
}

void CSndQueue::NextCur() {
    CGuard guard(&m_csLock);
    if (guard.IsLocked() && m_pstCurBlock && m_pstCurBlock != m_pstTailBlock)
        m_pstCurBlock = m_pstCurBlock->pNext;
}

// Hands out sent blocks from the resend cursor, one per call, and stops at the current cursor so
// unsent blocks are never resent.
VRUDP_SEND_BLOCK *CSndQueue::getResendBlock() {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || !m_pstResendBlock || m_pstResendBlock == m_pstCurBlock)
        return nullptr;
    VRUDP_SEND_BLOCK *p = m_pstResendBlock;
    m_pstResendBlock = p->pNext;
    return p;
}

void CSndQueue::ResetResendCursor() {
    CGuard guard(&m_csLock);
    if (guard.IsLocked())
        m_pstResendBlock = m_pstHeadBlock;
}

int CSndQueue::ReleaseUpTo(uint32_t dwAckSeq) {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSndQueue::UpdateWindow, Lock m_csLock Failed, m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), m_iVRUDPHandle);
        return -1;
    }
    if (!m_pstHeadBlock) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSndQueue::UpdateWindow, NULL == m_pstHeadBlock, m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), m_iVRUDPHandle);
        return -1;
    }
    // Stops at the current cursor, so blocks not yet sent are never released, whatever the
    // acknowledged sequence.
    while (m_pstHeadBlock != m_pstCurBlock && SeqDiff(m_pstHeadBlock->dwSeq, dwAckSeq) <= 0)
        m_pstHeadBlock = m_pstHeadBlock->pNext;
    // Released blocks can no longer be resent, so the resend pass restarts at the new head.
    m_pstResendBlock = m_pstHeadBlock;
    return 0;
}

int CSndQueue::UpdateWindow(const uint8_t *pAck, int iLen) {
    if (!pAck || iLen < kAckLen) {
        LogModule_Write(LOG_LEVEL_ERR,
                        "[0x%X]CSndQueue::UpdateWindow, Invalid Param, pbyData[0x%X], iDataLen[%d], "
                        "m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), MORVA_PTR_ARG(pAck), iLen, m_iVRUDPHandle);
        return -1;
    }
    // The packet type sits in the low 6 bits of byte 5.
    uint8_t byType = pAck[5] & 0x3F;
    if (byType != PKT_ACK) {
        LogModule_Write(LOG_LEVEL_ERR, "[0x%X]CSndQueue::UpdateWindow, Invalid byPacketType[%d], m_iVRUDPHandle[%d]",
                        MORVA_PTR_ARG(this), byType, m_iVRUDPHandle);
        return -1;
    }
    // The acknowledged sequence is read by GetBE32 from bytes 16 to 19.
    return ReleaseUpTo(GetBE32(pAck + 16));
}

int CSndQueue::UpdateWindow(uint32_t dwAckSeq) {
    return ReleaseUpTo(dwAckSeq);
}

VRUDP_SEND_BLOCK *CSndQueue::getBlockBySeq(uint32_t dwSeq) {
    CGuard guard(&m_csLock);
    if (!guard.IsLocked() || !m_pstHeadBlock)
        return nullptr;
    // Searches only sent, unacknowledged blocks, from head up to the current cursor.
    for (VRUDP_SEND_BLOCK *p = m_pstHeadBlock; p != m_pstCurBlock; p = p->pNext) {
        if (p->dwSeq == dwSeq)
            return p;
    }
    return nullptr;
}

// Takes effect in the head of messages inserted after this call.
void CSndQueue::UpdateNeedSeq(uint32_t dwNeedSeq) {
    CGuard guard(&m_csLock);
    m_dwNeedSeq = dwNeedSeq;
}

void CSndQueue::SetSendBufSize(int iSize) {
    if (iSize != 0)
        ForceSendBufSize(iSize);
}

void CSndQueue::ForceSendBufSize(int iSize) {
    CGuard guard(&m_csLock);
    m_iSendBufSize = iSize;
}

void CSndQueue::ResetSendBufSize() {
    ForceSendBufSize(kDefaultQueueBytes);
}

void CSndQueue::SetMTU(uint16_t wMTU) {
    CGuard guard(&m_csLock);
    // Groups are stored from the first table entry on: a used first entry means carved buffers.
    m_iOneDataSize = OneDataSizeForMTU(wMTU, m_iOneDataSize, m_pGroups[0] != nullptr);
}

// Without a created lock nothing is reset. Nodes live inside their groups, so freeing the table
// frees every node. InitQueue must run again before inserting, because InsertDataToSendList
// returns -1 while the tail is null.
void CSndQueue::ReleaseQueue() {
    if (!m_bCreatedLock)
        return;
    {
        CGuard guard(&m_csLock);
        for (auto &pGroup : m_pGroups) {
            delete[] pGroup;
            pGroup = nullptr;
        }
        m_pstCurBlock = m_pstTailBlock = m_pstHeadBlock = m_pstResendBlock = nullptr;
        m_iTotalMallocSize = 0;
        m_dwNextSeq = 0;
        m_iMsgCount = 0;
        m_dwNeedSeq = 0;
    }
    // These resets happen outside the lock.
    m_iSendBufSize = kDefaultQueueBytes;
    m_iOneDataSize = kDefaultOneDataSize;
    m_iVRUDPHandle = -1;
}

}  // namespace Vorezi
