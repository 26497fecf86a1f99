/*
 * Finds a user by uid in the password database, then every group they belong to, growing each
 * buffer until the reentrant C library calls fit.
 */
#include "account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

namespace appinstaller {

std::optional<Account> AccountLookup::Find(uid_t uid) const
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/')
        return std::nullopt;
    Account account{uid, entry.pw_gid, QFile::decodeName(entry.pw_dir), {}};
    int count = 32;
    for (;;) {
        account.groups.resize(count);
        int wanted = count;
        // A list too short makes this return -1 and leaves the needed count in wanted; growing to
        // at least twice the size keeps each retry larger.
        if (getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &wanted) >= 0) {
            account.groups.resize(wanted);
            return account;
        }
        count = std::max(wanted, count * 2);
    }
}

}  // namespace appinstaller
