// The peer records of the RQS-over-DTLS link keep and compare whole keys: a long IPv6 key is
// found as it was stored, and keys that share a long beginning stay different peers.
#include <gtest/gtest.h>

#include <string>

#include "transport/serverlink/dtls/DtlsRecords.h"

using namespace Vorezi;

namespace {

TEST(DtlsRecords, WholeKeysAreStoredAndCompared) {
    const std::string kLong = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff:40000";
    const std::string kTwin = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1:40000";
    const std::string kLongest = std::string(DTLS_KEY_LEN - 6, 'f') + ":65535";
    ASSERT_EQ(kLong.size(), 44u);
    ASSERT_EQ(kLong.compare(0, 32, kTwin, 0, 32), 0);

    CDtlsRecords records;
    ASSERT_TRUE(records.Ready());
    // The table never touches a session: distinct addresses stand in for them.
    int sessions[3];
    const std::string *keys[] = {&kLong, &kTwin, &kLongest};
    DTLS_INFO *stored[3];
    for (int i = 0; i < 3; i++) {
        stored[i] = records.TakeFree();
        ASSERT_NE(stored[i], nullptr);
        records.Store(stored[i], keys[i]->c_str(), reinterpret_cast<SSL *>(&sessions[i]), 100 + i);
    }
    EXPECT_EQ(records.CountSessions(), 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(*keys[i]);
        DTLS_INFO *pFound = records.Find(keys[i]->c_str());
        ASSERT_EQ(pFound, stored[i]);
        EXPECT_EQ(pFound->pSSL, reinterpret_cast<SSL *>(&sessions[i]));
        EXPECT_EQ(pFound->sockRoute, 100 + i);
        EXPECT_EQ(records.Find(keys[i]->substr(0, 32).c_str()), nullptr);
    }

    // Ending one peer leaves the peer that shares its beginning alone.
    {
        yar::yar_guard record(&stored[0]->csLock);
        records.Release(stored[0]);
    }
    EXPECT_EQ(records.Find(kLong.c_str()), nullptr);
    EXPECT_EQ(records.Find(kTwin.c_str()), stored[1]);
    EXPECT_EQ(records.CountSessions(), 2);
    EXPECT_EQ(records.CountInUse(), 2);
}

}  // namespace
