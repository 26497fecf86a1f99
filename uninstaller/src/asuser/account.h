#pragma once
// A user as the password and group databases know them, with what it takes to act as them.
#include <sys/types.h>

#include <QString>
#include <optional>
#include <vector>

namespace appinstaller {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    std::vector<gid_t> groups;  // every group of the user, the primary one included
};

class AccountLookup {
public:
    virtual ~AccountLookup() = default;
    // Nothing when the password database knows no such user, or gives no absolute home.
    virtual std::optional<Account> Find(uid_t uid) const;
};

}  // namespace appinstaller
