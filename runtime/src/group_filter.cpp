// The table of IPv6 groups joined on named interfaces, by socket.
#include "internal/group_filter.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal/no_suspend_lock.h"

namespace yar::internal {

namespace {

struct Joined {
    in6_addr group;
    unsigned ifindex;
};

// The cookie tells the socket that joined from a later one under the same number, should the
// first have been closed without the runtime.
struct SocketGroups {
    uint64_t cookie = 0;
    std::vector<Joined> joins;
};

uint64_t Cookie(int sock) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    return getsockopt(sock, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 ? cookie : 0;
}

bool SameGroup(const in6_addr &a, const in6_addr &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class GroupTable {
public:
    void Add(int sock, const in6_addr &group, unsigned ifindex) {
        uint64_t cookie = Cookie(sock);
        NoSuspendLock guard(lock_);
        SocketGroups &groups = bySocket_[sock];
        if (groups.cookie != cookie)
            groups = SocketGroups{cookie, {}};
        groups.joins.push_back({group, ifindex});
    }

    void Remove(int sock, const in6_addr &group, unsigned ifindex) {
        NoSuspendLock guard(lock_);
        auto it = bySocket_.find(sock);
        if (it == bySocket_.end())
            return;
        auto &joins = it->second.joins;
        auto match = std::find_if(joins.begin(), joins.end(), [&](const Joined &j) {
            return j.ifindex == ifindex && SameGroup(j.group, group);
        });
        if (match != joins.end())
            joins.erase(match);
        if (joins.empty())
            bySocket_.erase(it);
    }

    void Forget(int sock) {
        NoSuspendLock guard(lock_);
        bySocket_.erase(sock);
    }

    bool Accepts(int sock, const in6_pktinfo &arrival) {
        NoSuspendLock guard(lock_);
        auto it = bySocket_.find(sock);
        if (it == bySocket_.end())
            return true;
        bool joinedElsewhere = false;
        for (const Joined &j : it->second.joins) {
            if (!SameGroup(j.group, arrival.ipi6_addr))
                continue;
            if (j.ifindex == 0 || j.ifindex == unsigned(arrival.ipi6_ifindex))
                return true;
            joinedElsewhere = true;
        }
        if (!joinedElsewhere)
            return true;
        // Only a datagram about to be dropped pays for this check.
        if (Cookie(sock) != it->second.cookie) {
            bySocket_.erase(it);
            return true;
        }
        return false;
    }

private:
    NoSuspendMutex lock_;
    std::unordered_map<int, SocketGroups> bySocket_;
};

// Never destroyed: receives on other threads may still run while the process exits.
GroupTable &Table() {
    static GroupTable *table = new GroupTable;
    return *table;
}

}  // namespace

void NoteGroupJoined(int sock, const in6_addr &group, unsigned ifindex) {
    Table().Add(sock, group, ifindex);
}

void NoteGroupLeft(int sock, const in6_addr &group, unsigned ifindex) {
    Table().Remove(sock, group, ifindex);
}

void ForgetGroups(int sock) {
    Table().Forget(sock);
}

bool HeardOnJoinedInterface(int sock, const in6_pktinfo &arrival) {
    return Table().Accepts(sock, arrival);
}

}  // namespace yar::internal
