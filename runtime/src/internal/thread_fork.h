// What a child forked while runtime threads run keeps of them. The child has the forking thread
// alone: its record (when it is a runtime thread inside its routine) goes on naming it, and every
// other record the child has a copy of names a thread of another process, which nothing acts on.
#pragma once

#include <signal.h>

#include <cstdint>

struct YAR_THREAD_S;

namespace yar::internal {

// Counts the forks between the process and its first ancestor: a record made in this process
// carries the same number, one copied from an ancestor a lower one.
uint32_t ForkGeneration();

// Whether the record's thread is one of this process's.
bool OfThisProcess(const YAR_THREAD_S *record);

// The signals the runtime blocked on the calling thread, or on a runtime thread among its
// creators, that the host had not: a child forked on the thread unblocks them. `blocks` stays
// valid until the call with null. Null on a thread of the host's, and in such a child once it has
// unblocked them.
void SetRuntimeBlocks(const sigset_t *blocks);
const sigset_t *RuntimeBlocks();

}  // namespace yar::internal
