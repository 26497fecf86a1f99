// What a test needs of the machine, asked of the checks in support/need.sh that the shell and Python
// tests share, and tried there:
//
//   TEST(Lab, Multicast) {
//       ZEVA_NEED("netns");                    // skips, or fails where every need must be met
//       ...
//   }
//   ZEVA_NEED("unshare", "--pid", "--fork", "--mount-proc");
//   ZEVA_NEED("user", "65534");
//   ZEVA_NEED("give", "65534");                    // a file given to that user
//   ZEVA_NEED("proc", "65534");                    // that user's processes' fd lists and environments
//   ZEVA_NEED("nice", "19", "0");                  // below normal, then back
//   ZEVA_NEED_DESCRIPTORS(1600);                   // raises this process's limit to 1600
//   if (setsockopt(...) != 0 && errno == EPERM)    // a step the test tries itself, refused
//       ZEVA_NEED_REFUSED("pass the buffer cap", "SO_RCVBUFFORCE: EPERM; CAP_NET_ADMIN would serve");
//   const int err = zeva::test::GiveTo(path, 65534);
//   ZEVA_NEED_GIVEN(err, 65534);                   // chown refused: the same
//   ASSERT_EQ(err, 0);
//
// The script's text is built into each test program (need_script.h), so that a copy of the program
// run elsewhere, or as another user who cannot read the tree, asks the same checks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "need_script.h"
#include "support/shell.h"

namespace zeva::test {

struct NeedAnswer {
    bool met = false;
    bool required = false;  // unmet in a run that asks every need to be met: a failure, not a skip
    std::string why;
};

// need.sh's answer to `what` (its arguments), asked once per process.
inline const NeedAnswer &AskNeed(const std::vector<std::string> &what) {
    static std::mutex lock;
    static std::map<std::vector<std::string>, NeedAnswer> answers;
    const std::lock_guard<std::mutex> hold(lock);
    const auto known = answers.find(what);
    if (known != answers.end())
        return known->second;
    std::vector<std::string> argv{"/bin/bash", "-c", kNeedScript, "need.sh"};
    argv.insert(argv.end(), what.begin(), what.end());
    const CmdResult r = Run(argv);
    NeedAnswer answer;
    answer.met = r.status == 0;
    answer.required = r.status != 77;
    answer.why = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    if (answer.why.empty())
        answer.why = "need.sh gave no reason (exit status " + std::to_string(r.status) + ")";
    return answers.emplace(what, answer).first->second;
}

// Raises this process's descriptor limit to `count`, where need.sh finds it may be raised that far.
inline const NeedAnswer &AskDescriptors(rlim_t count) {
    const NeedAnswer &answer = AskNeed({"descriptors", std::to_string(count)});
    rlimit limit{};
    if (answer.met && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < count) {
        limit.rlim_cur = count;
        limit.rlim_max = std::max(limit.rlim_max, count);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return answer;
}

// Gives `path` to the user (chown): 0, or chown's errno.
inline int GiveTo(const std::string &path, uid_t user) {
    return chown(path.c_str(), user, user) == 0 ? 0 : errno;
}

// Whether GiveTo's answer is a refusal for want of the privilege: EPERM, or EINVAL where the user
// has no id in this user namespace (a rootless container).
inline bool GiveRefused(int err) {
    return err == EPERM || err == EINVAL;
}

}  // namespace zeva::test

// Goes on where the need is met; else skips the test, or fails it where every need must be met.
#define ZEVA_MEET_NEED(answer)                         \
    do {                                               \
        const ::zeva::test::NeedAnswer &a_ = (answer); \
        if (!a_.met && a_.required)                    \
            FAIL() << a_.why;                          \
        if (!a_.met)                                   \
            GTEST_SKIP() << a_.why;                    \
    } while (0)

#define ZEVA_NEED(...) ZEVA_MEET_NEED(::zeva::test::AskNeed({__VA_ARGS__}))
#define ZEVA_NEED_DESCRIPTORS(count) ZEVA_MEET_NEED(::zeva::test::AskDescriptors(count))
// Where the test's own privileged step was refused: skips, or fails where every need must be met,
// with "cannot <what>: <why>".
#define ZEVA_NEED_REFUSED(what, why) \
    ZEVA_MEET_NEED(::zeva::test::AskNeed({"refused", std::string(what), std::string(why)}))
// Where GiveTo's answer `err` is such a refusal, the same.
#define ZEVA_NEED_GIVEN(err, user)                                                                     \
    do {                                                                                               \
        if (::zeva::test::GiveRefused(err))                                                            \
            ZEVA_NEED_REFUSED("give a file to user " + std::to_string(user),                           \
                              std::string("chown: ") + std::strerror(err));                            \
    } while (0)
