#pragma once
// Running a program as another user, from a process that runs as root and has threads.
#include <QByteArray>
#include <QList>
#include <chrono>

#include "account.h"

namespace appinstaller {

struct ChildRun {
    bool ended = false;   // it ended by itself within the time, and its status could be read
    int status = -1;      // its exit status as a shell gives it
    QByteArray report;    // its standard output, at most kReportLimit bytes
};

inline constexpr int kReportLimit = 64 * 1024;

// Starts program with args in a child that has taken the account's identity for good (groups, group
// and user, each of the three ids, checked before the program starts), with the environment env, in
// as its standard input, out as its standard output and err as its standard error, every other
// descriptor closed and every signal unblocked. The child takes a session of its own before it
// becomes the user, so that no terminal of this process is its controlling terminal, and is ended
// when the thread that started it ends. The child's pid; -1 when none could be started.
pid_t StartAsUser(const Account& account, const QByteArray& program, const QList<QByteArray>& args,
                  const QList<QByteArray>& env, int in, int out, int err);

// Runs program with args in a child started as StartAsUser does, with an environment of its home, a
// plain PATH and this process's locale, and /dev/null as its standard input and error. The child
// belongs to that user, who may stop it or write anything as its report: past the time, or once the
// report outgrows its limit, the child is ended and the run counts as not ended.
ChildRun RunAsUser(const Account& account, const QByteArray& program, const QList<QByteArray>& args,
                   std::chrono::milliseconds timeout);

}  // namespace appinstaller
