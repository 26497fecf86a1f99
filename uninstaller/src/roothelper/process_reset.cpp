#include "process_reset.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

namespace appinstaller::roothelper {

namespace {

// Raises the limit to at least wanted; where the system refuses to raise the hard limit (no
// CAP_SYS_RESOURCE), as far as the hard limit goes.
void RaiseLimit(int resource, rlim_t wanted)
{
    rlimit limit{};
    // RLIM_INFINITY is the largest value.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    const rlimit raised{wanted, std::max(limit.rlim_max, wanted)};
    if (setrlimit(resource, &raised) == 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(resource, &limit);
}

}  // namespace

void ResetProcessState()
{
    umask(022);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // exec has reset every handler, so an ignored signal is all the user can have left; a handler
    // present now is this process's own (a sanitizer's). The system refuses its own signals.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO))
            signal(sig, SIG_DFL);
    }
    for (const int resource : {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_AS})
        RaiseLimit(resource, RLIM_INFINITY);
    RaiseLimit(RLIMIT_NOFILE, 1024);
    setsid();
}

}  // namespace appinstaller::roothelper
