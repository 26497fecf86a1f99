// The steps of a folder walk that takes nothing another user can steer: a level opened without
// following a link, and whether anybody but root or this process's user can change it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/retry_eintr.h"

namespace yar::internal {

// Only root or this process's user can put a name there, so what it holds is what they meant.
inline bool NobodyElseCanChange(int dirFd) {
    struct stat st;
    return ::fstat(dirFd, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// One step of a walk: a folder, never a link.
inline int OpenStep(int dirFd, const char *pName) {
    return RetryOnEintr([&] { return ::openat(dirFd, pName, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

}  // namespace yar::internal
