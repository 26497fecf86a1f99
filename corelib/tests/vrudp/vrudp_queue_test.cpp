// The send and receive queues and the RTT estimator, without sockets: data heads byte for byte,
// all-or-nothing queuing, acknowledgement wrap, reassembly from the 128-slot ring.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "service_test_util.h"
#include "transport/vrudp/RecvQueue.h"
#include "transport/vrudp/SndQueue.h"
#include "transport/vrudp/VRUDPRtt.h"
#include "transport/vrudp/VRUDPWire.h"

using namespace Vorezi;
using namespace Vorezi::vrudp;

namespace {

// Adds nothing to InitedTest; each test below builds its own queues and fills or drains them by
// hand.
class QueueTest : public servicetest::InitedTest {};

// Byte i is i*7+3 cut to eight bits: byte 0 is 3, byte 1 is 10, byte 37 is 6. Since 7 is odd the
// bytes repeat only every 256, so a payload copied from the wrong offset fails the memcmp.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + 3);
    return v;
}

// Every block the queue would send, in order.
std::vector<std::vector<uint8_t>> DrainBlocks(CSndQueue &q) {
    // Copies dwLen bytes of each block before NextCur moves past it, and stops when getSendBlock
    // returns null.
    std::vector<std::vector<uint8_t>> out;
    while (VRUDP_SEND_BLOCK *p = q.getSendBlock()) {
        out.emplace_back(p->pBuf, p->pBuf + p->dwLen);
        q.NextCur();
    }
    return out;
}

// The head a peer expects, written out field by field.
std::vector<uint8_t> ExpectedHead(uint8_t ver, uint8_t pos, uint16_t remote, uint32_t seq, uint32_t ack,
                                  uint16_t own, uint32_t code) {
    // Builds 16 bytes: magic, a length byte set below, the position in the top two bits of byte 5,
    // then remote, seq and ack big-endian. Version 1 and up add the own session, the version byte
    // and a zero; version 2 adds the code.
    std::vector<uint8_t> h = {'R', 'U', 'D', 'P', 0, uint8_t(pos << 6), uint8_t(remote >> 8), uint8_t(remote),
                              uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack)};
    if (ver >= 1) {
        h.insert(h.end(), {uint8_t(own >> 8), uint8_t(own), ver, 0});
    }
    if (ver == 2) {
        h.insert(h.end(), {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)});
    }
    // Version 2 is built as 24 bytes but its length byte says 28, matching DataHeadLen(2). Only
    // head.size() bytes are compared, so the last four bytes of a version-2 head go unchecked.
    h[4] = uint8_t(h.size() + (ver == 2 ? 4 : 0));
    return h;
}

TEST_F(QueueTest, DataHeadsOfEveryVersionAndSize) {
    const int kOne = kDefaultOneDataSize;
    for (uint8_t ver : {0, 1, 2}) {
        for (int len : {1, kOne, kOne + 1, 2 * kOne, 2 * kOne + 1, 128 * kOne}) {
            SCOPED_TRACE(testing::Message() << "version " << int(ver) << " length " << len);
            CSndQueue q;
            q.SetHandle(7);
            ASSERT_EQ(q.InitQueue(), 1);
            // The expected ack field below is 4, one less than the needed sequence set here.
            q.UpdateNeedSeq(5);
            auto data = Pattern(size_t(len));
            ASSERT_EQ(q.InsertDataToSendList(data.data(), len, 0x1234, 7, ver, 0xA1B2C3D4), 0);
            auto blocks = DrainBlocks(q);
            // Rounds up: kOne+1 bytes give 2 blocks, 2*kOne+1 give 3, 128*kOne give exactly 128.
            size_t n = size_t((len + kOne - 1) / kOne);
            ASSERT_EQ(blocks.size(), n);
            size_t off = 0;
            for (size_t i = 0; i < n; i++) {
                // One block is SINGLE; otherwise the first is BEGIN, the last END, and every block
                // between them MIDDLE.
                uint8_t pos = n == 1 ? UNIT_SINGLE : i == 0 ? UNIT_BEGIN : i == n - 1 ? UNIT_END : UNIT_MIDDLE;
                // A fresh queue numbers its blocks from 0, so block i carries sequence i.
                auto head = ExpectedHead(ver, pos, 0x1234, uint32_t(i), 4, 7, 0xA1B2C3D4);
                size_t hl = size_t(DataHeadLen(ver));
                ASSERT_GE(blocks[i].size(), hl);
                EXPECT_EQ(std::vector<uint8_t>(blocks[i].begin(), blocks[i].begin() + long(head.size())), head);
                size_t payload = blocks[i].size() - hl;
                // Only the last block may be short. For 2*kOne+1 it carries 1 byte; for len ==
                // kOne the single block carries all kOne.
                EXPECT_EQ(payload, i == n - 1 ? size_t(len) - off : size_t(kOne));
                EXPECT_EQ(0, std::memcmp(blocks[i].data() + hl, data.data() + off, payload));
                off += payload;
            }
        }
    }
}

// At the default MTU, at a lower one set before the first group, at one set after it (so the
// groups differ in size), and at one-byte blocks, whose groups fill the 128-entry group table long
// before the byte limit: the free-block estimate and the growth agree.
TEST_F(QueueTest, ShortageRefusesTheWholeMessageAgainstTheByteLimit) {
    // A pair's second value says whether SetMTU comes after InitQueue.
    for (auto [wMTU, bLive] : {std::pair{1500, false}, {600, false}, {600, true}, {63, false}}) {
        SCOPED_TRACE(testing::Message() << "MTU " << wMTU << (bLive ? " after InitQueue" : ""));
        CSndQueue q;
        if (!bLive)
            q.SetMTU(uint16_t(wMTU));
        ASSERT_EQ(q.InitQueue(), 1);
        if (bLive)
            q.SetMTU(uint16_t(wMTU));
        const int kOne = q.GetOneDataSize();
        // 600 set after InitQueue is still taken, because lowering the block size is allowed once
        // the groups exist.
        ASSERT_EQ(kOne, wMTU - 62);
        int iFree = q.FreeBlockCount();
        auto data = Pattern(size_t(kOne) * size_t(iFree + 1));
        // One block more than the estimate is refused as a whole, and the null getSendBlock shows
        // no part of it was queued.
        EXPECT_EQ(q.InsertDataToSendList(data.data(), kOne * (iFree + 1), 1, 1, 2, 1), kNoEnoughBuf);
        EXPECT_EQ(q.getSendBlock(), nullptr) << "nothing of a refused message is queued";
        // Exactly what the estimate promised fits, and the groups it needed stay within the limit.
        EXPECT_EQ(q.InsertDataToSendList(data.data(), kOne * iFree, 1, 1, 2, 1), 0);
        EXPECT_EQ(DrainBlocks(q).size(), size_t(iFree));
        // The memory grown past kDefaultQueueBytes stays within GroupBytes for one block record
        // and kOne of payload.
        EXPECT_LE(q.GetTotalMallocSize() - kDefaultQueueBytes, GroupBytes(sizeof(VRUDP_SEND_BLOCK), kOne));
        EXPECT_EQ(q.FreeBlockCount(), 0);
        EXPECT_EQ(q.InsertDataToSendList(data.data(), 1, 1, 1, 2, 1), kNoEnoughBuf);
        // A null buffer gives 10005, not kNoEnoughBuf, even while the queue is full.
        EXPECT_EQ(q.InsertDataToSendList(nullptr, 1, 1, 1, 2, 1), 10005);
    }
}

TEST_F(QueueTest, AcknowledgementsWrapBySignedDifference) {
    CSndQueue q;
    ASSERT_EQ(q.InitQueue(), 1);
    // Move the sequence near the wrap by queuing and acknowledging blocks one at a time.
    auto one = Pattern(1);
    // Three one-byte messages become blocks 0, 1 and 2.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(q.InsertDataToSendList(one.data(), 1, 1, 1, 2, 1), 0);
    DrainBlocks(q);
    // 4294967294 is two before 0 by signed difference, so this acknowledgement frees none of
    // blocks 0 to 2.
    EXPECT_EQ(q.UpdateWindow(uint32_t(-2)), 0);
    EXPECT_NE(q.getBlockBySeq(0), nullptr) << "an ack before sequence 0 releases nothing";
    // The acknowledgement includes its own number: through 1 frees blocks 0 and 1 and keeps block
    // 2.
    EXPECT_EQ(q.UpdateWindow(uint32_t(1)), 0);
    EXPECT_EQ(q.getBlockBySeq(0), nullptr);
    EXPECT_EQ(q.getBlockBySeq(1), nullptr);
    EXPECT_NE(q.getBlockBySeq(2), nullptr);
    // The packet form reads bytes 16-19 of an ACK only.
    uint8_t ack[kAckLen];
    BuildAck(ack, 2, 1, 1, 9, 2);
    EXPECT_EQ(q.UpdateWindow(ack, kAckLen), 0);
    EXPECT_EQ(q.getBlockBySeq(2), nullptr);
    BuildPlain(ack, PKT_FIN, 2, 1, 1);
    // The FIN is the same length in the same buffer and is refused with -1, so the packet type is
    // checked as well as the length.
    EXPECT_EQ(q.UpdateWindow(ack, kAckLen), -1);
}

TEST_F(QueueTest, WrappedSequencesReleaseOlderBlocks) {
    // The release rule itself: 2 after 4294967294 is newer.
    EXPECT_GT(SeqDiff(2, 4294967294u), 0);
    EXPECT_LT(SeqDiff(4294967294u, 2), 0);
}

// A filled receive node for sequence seq and position pos carrying payload bytes.
VRUDP_RECV_NODE *Fill(CRecvQueue &q, uint32_t seq, uint8_t pos, const std::vector<uint8_t> &payload) {
    // Returns null when no free node is left, which is how the loops below find the limit. The
    // node is only filled here; InsertArray is what stores it.
    VRUDP_RECV_NODE *p = q.GetEmptyBuffer();
    if (!p)
        return nullptr;
    // A version-2 head with remote 1, ack 0, own session 1 and code 1. Only seq and pos vary.
    DataHead h{2, pos, 1, seq, 0, 1, 1};
    int hl = BuildDataHead(p->pBuf, h);
    std::memcpy(p->pBuf + hl, payload.data(), payload.size());
    p->dwLen = uint32_t(hl + int(payload.size()));
    p->byType = PKT_DATA;
    p->byUnitPos = pos;
    p->dwSeq = seq;
    return p;
}

TEST_F(QueueTest, InOrderRunAdvancesOverStoredSuccessors) {
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(3), 1);
    uint32_t need = 0;
    ASSERT_EQ(q.InsertArray(Fill(q, 2, UNIT_END, {3}), &need, 0), 0);
    ASSERT_EQ(q.InsertArray(Fill(q, 1, UNIT_MIDDLE, {2}), &need, 0), 0);
    // Sequence 0 is still missing, so storing 1 and 2 leaves the needed sequence at 0.
    EXPECT_EQ(need, 0u);
    uint8_t buf[16];
    EXPECT_EQ(q.ReadPacket(buf, sizeof buf), 0) << "no whole message yet";
    ASSERT_EQ(q.InsertArray(Fill(q, 0, UNIT_BEGIN, {1}), &need, 1), 0);
    // Storing 0 moves the needed sequence over the stored 1 and 2 to 3, and the message 1,2,3
    // becomes readable.
    EXPECT_EQ(need, 3u);
    ASSERT_EQ(q.ReadPacket(buf, sizeof buf), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(q.GetUnitCount(), 0);
}

TEST_F(QueueTest, OccupiedSlotDropsAndAliasesNeverAdvance) {
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(3), 1);
    uint32_t need = 0;
    ASSERT_EQ(q.InsertArray(Fill(q, 1, UNIT_SINGLE, {1}), &need, 0), 0);
    VRUDP_RECV_NODE *dup = Fill(q, 1, UNIT_SINGLE, {9});
    // The slot of sequence 1 is already filled, so the first payload stays and this insertion
    // still returns 0.
    ASSERT_EQ(q.InsertArray(dup, &need, 0), 0);
    EXPECT_EQ(dup->bInUse, 0) << "the duplicate's node stays free";
    EXPECT_EQ(q.GetEmptyBuffer(), dup) << "and is handed out again";
    // Sequence 128 sits in slot 0 but is not sequence 0: the needed sequence must not move.
    ASSERT_EQ(q.InsertArray(Fill(q, 128, UNIT_SINGLE, {5}), &need, 1), 0);
    EXPECT_EQ(need, 0u);
    uint8_t buf[8];
    EXPECT_EQ(q.ReadPacket(buf, sizeof buf), 0) << "an alias is never read as the missing block";
}

TEST_F(QueueTest, MessageWithoutBeginIsDiscardedAndSmallBufferKeepsUnits) {
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(3), 1);
    uint32_t need = 0;
    ASSERT_EQ(q.InsertArray(Fill(q, 0, UNIT_MIDDLE, {1}), &need, 1), 0);
    ASSERT_EQ(q.InsertArray(Fill(q, 1, UNIT_END, {2}), &need, 1), 0);
    ASSERT_EQ(q.InsertArray(Fill(q, 2, UNIT_BEGIN, {3, 3}), &need, 1), 0);
    ASSERT_EQ(q.InsertArray(Fill(q, 3, UNIT_END, {4, 4}), &need, 1), 0);
    uint8_t buf[8];
    // This read drops sequences 0 and 1, which form a message with no BEGIN, and returns 0. It
    // leaves the two units of the whole message 2 to 3 for the next read.
    EXPECT_EQ(q.ReadPacket(buf, sizeof buf), 0);
    EXPECT_EQ(q.GetUnitCount(), 2) << "the headless message is gone";
    EXPECT_EQ(q.ReadPacket(buf, 3), 0) << "too small a buffer";
    EXPECT_EQ(q.GetUnitCount(), 2) << "keeps every unit";
    // 2 + 2 payload bytes; a 3-byte buffer was too small for them.
    EXPECT_EQ(q.ReadPacket(buf, 4), 4);
}

TEST_F(QueueTest, LostSequencesUpToTheHighestSlot) {
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(3), 1);
    uint32_t need = 0;
    for (uint32_t s : {2u, 3u, 6u})
        ASSERT_EQ(q.InsertArray(Fill(q, s, UNIT_SINGLE, {1}), &need, 0), 0);
    uint32_t lost[8] = {};
    // With 2, 3 and 6 stored and 0 needed, the gaps up to the highest stored sequence are 0, 1, 4
    // and 5. The result is a byte count: 4 entries of 4 bytes.
    ASSERT_EQ(q.GetLostSeq(lost, sizeof lost, 0), 4 * 4);
    EXPECT_EQ(std::vector<uint32_t>(lost, lost + 4), (std::vector<uint32_t>{0, 1, 4, 5}));
    // An 8-byte array holds two entries, 0 and 1.
    EXPECT_EQ(q.GetLostSeq(lost, 8, 0), 2 * 4) << "bounded by the array";
}

TEST_F(QueueTest, FullRingWithoutEndIsStalled) {
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(3), 1);
    uint32_t need = 0;
    // A BEGIN followed only by MIDDLEs fills all 128 slots, and no message can complete without an
    // END.
    for (uint32_t s = 0; s < 128; s++) {
        ASSERT_FALSE(q.IsStalled());
        VRUDP_RECV_NODE *p = Fill(q, s, s == 0 ? UNIT_BEGIN : UNIT_MIDDLE, {1});
        ASSERT_NE(p, nullptr) << s;
        ASSERT_EQ(q.InsertArray(p, &need, 1), 0);
    }
    EXPECT_TRUE(q.IsStalled());
}

// Payload per block for an MTU: MTU less 62, any MTU above 62 before the first group is carved;
// afterwards only a smaller size, since the carved buffers hold no more.
TEST_F(QueueTest, MTUSetsTheBlockSizeOfBothQueues) {
    struct Row {
        uint16_t wFirst;  // set before InitQueue
        uint16_t wLater;  // set after it
        int iOne;         // payload per block then
    };
    // 63 gives 1 byte per block and 9000 gives 8938, since any MTU above 62 is taken before
    // InitQueue. Afterwards a larger value (9000 or 1500) and 0 or 62 leave the size as it was.
    const Row rows[] = {
        {0, 0, 1438},      {62, 62, 1438},   {63, 0, 1},         {600, 0, 538},    {9000, 0, 8938},
        {1500, 600, 538},  {1500, 63, 1},    {1500, 9000, 1438}, {600, 1500, 538}, {1500, 62, 1438},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "MTU " << row.wFirst << " then " << row.wLater);
        CSndQueue snd;
        CRecvQueue rcv;
        snd.SetMTU(row.wFirst);
        rcv.SetMTU(row.wFirst);
        ASSERT_EQ(snd.InitQueue(), 1);
        ASSERT_EQ(rcv.InitQueue(), 1);
        snd.SetMTU(row.wLater);
        rcv.SetMTU(row.wLater);
        EXPECT_EQ(snd.GetOneDataSize(), row.iOne);
        EXPECT_EQ(rcv.GetOneDataSize(), row.iOne);
        auto data = Pattern(size_t(2 * row.iOne + 1));
        ASSERT_EQ(snd.InsertDataToSendList(data.data(), int(data.size()), 1, 1, 2, 1), 0);
        auto blocks = DrainBlocks(snd);
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[0].size(), size_t(28 + row.iOne));
        EXPECT_EQ(blocks[2].size(), size_t(28 + 1));
        VRUDP_RECV_NODE *node = rcv.GetEmptyBuffer();
        ASSERT_NE(node, nullptr);
        // An empty node's dwLen is its capacity, one head plus one block of payload.
        EXPECT_EQ(node->dwLen, uint32_t(28 + row.iOne)) << "the capacity a received block may fill";
    }
    // A released queue starts again from the default.
    CSndQueue q;
    q.SetMTU(600);
    ASSERT_EQ(q.InitQueue(), 1);
    q.ReleaseQueue();
    EXPECT_EQ(q.GetOneDataSize(), kDefaultOneDataSize);
}

TEST_F(QueueTest, LimitSettersBoundTheGroups) {
    CSndQueue snd;
    ASSERT_EQ(snd.InitQueue(), 1);
    const int iDefault = snd.FreeBlockCount();
    auto data = Pattern(size_t(kDefaultOneDataSize) * 16);
    snd.SetSendBufSize(0);
    EXPECT_EQ(snd.FreeBlockCount(), iDefault) << "0 is ignored";
    snd.ForceSendBufSize(0);
    // With only the first group, 15 blocks are free, and 16 blocks' worth of data is refused
    // whole.
    EXPECT_EQ(snd.FreeBlockCount(), 15) << "no group beyond the first";
    EXPECT_EQ(snd.InsertDataToSendList(data.data(), kDefaultOneDataSize * 16, 1, 1, 2, 1), kNoEnoughBuf);
    EXPECT_EQ(snd.InsertDataToSendList(data.data(), kDefaultOneDataSize * 15, 1, 1, 2, 1), 0);
    EXPECT_EQ(snd.InsertDataToSendList(data.data(), 1, 1, 1, 2, 1), kNoEnoughBuf);
    snd.SetSendBufSize(3 * GroupBytes(sizeof(VRUDP_SEND_BLOCK), kDefaultOneDataSize));
    // All 15 blocks are held; a limit of three groups' bytes frees 32 more blocks.
    EXPECT_EQ(snd.FreeBlockCount(), 32) << "two groups more";
    snd.ResetSendBufSize();
    // Back to the default count, less the 15 still queued.
    EXPECT_EQ(snd.FreeBlockCount(), iDefault - 15);

    CRecvQueue rcv;
    ASSERT_EQ(rcv.InitQueue(), 1);
    rcv.SetRecvBufSize(0);
    // 0 is ignored; 1 confines the queue to its first group.
    rcv.SetRecvBufSize(1);
    uint32_t need = 0;
    int iTaken = 0;
    // MIDDLE nodes never complete a message, so each stays held. Each takes the needed sequence,
    // which InsertArray then advances.
    while (VRUDP_RECV_NODE *p = Fill(rcv, need, UNIT_MIDDLE, {1})) {
        ASSERT_EQ(rcv.InsertArray(p, &need, 1), 0);
        // Caps the loop if the limit fails to hold.
        ASSERT_LT(++iTaken, 17);
    }
    EXPECT_EQ(iTaken, 15) << "the first group only";
    rcv.SetRecvBufSize(0);
    EXPECT_EQ(Fill(rcv, need, UNIT_MIDDLE, {1}), nullptr) << "0 left the limit as it was";
    rcv.ResetRecvBufSize();
    EXPECT_NE(Fill(rcv, need, UNIT_MIDDLE, {1}), nullptr) << "the default lets it grow";
}

struct RttCase {
    const char *name;
    std::vector<std::pair<int32_t, uint32_t>> samples;  // (measured ms, tick)
    // A zero in srtt, dev or var leaves that value unchecked; rto is always checked.
    uint32_t srtt, dev, var, rto;
};

TEST(RttTest, SampleSequences) {
    const RttCase cases[] = {
        {"first 50 ms", {{50, 1000}}, 400, 100, 200, 250},
        {"500 ms or more ignored", {{500, 1000}, {700, 1100}}, 0, 0, 0, 300},
        {"first 0 counts as 1", {{0, 1000}}, 8, 2, 200, 201},
        {"srtt capped at 400 ms", {{450, 1000}, {499, 1001}, {499, 1002}, {499, 1003}}, 3200, 0, 0, 500},
        {"rto capped at 500", {{300, 1000}, {490, 1001}}, 0, 0, 0, 500},
        {"steady 50 ms decays the variance", {{50, 1000}, {50, 1100}, {50, 1200}, {50, 1300}}, 400, 0, 200, 250},
        {"a rise widens the deviation", {{50, 1000}, {150, 1010}}, 500, 0, 200, 262},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CVRUDPRtt rtt;
        for (auto [m, now] : c.samples)
            rtt.Sample(m, now);
        if (c.srtt) {
            EXPECT_EQ(rtt.GetSRTT(), c.srtt);
        }
        if (c.dev) {
            EXPECT_EQ(rtt.GetDev(), c.dev);
        }
        if (c.var) {
            EXPECT_EQ(rtt.GetRTTVar(), c.var);
        }
        EXPECT_EQ(rtt.GetRTO(), c.rto);
        // When the first sample is ignored rto stays at 300; otherwise it never falls below 200.
        EXPECT_GE(rtt.GetRTO(), c.samples[0].first >= 500 ? 300u : 200u);
    }
}

}  // namespace
