// Priorities of runtime threads as they start and end, and across a fork.
#pragma once

#include <sys/types.h>

namespace yar::internal {

// Puts the calling thread, new, at its process class's normal level: Windows starts a thread
// there whatever its creator's level.
void StartAtNormalPriority();

// Forgets the calling runtime thread's own level as it ends, so that no thread that takes its id
// later gets it. Called once the thread is marked finished and its record's lock let go: the table's
// lock is taken before a record's, never after.
void ForgetOwnLevel();

// The fork's steps of the level table: its lock is held across the fork, so that the child's copy
// is whole. The child keeps the forking thread's level, under the id `ownTid` it has there, and
// none of the threads it does not have, whose ids its own threads may take later.
void LevelsBeforeFork();
void LevelsAfterForkInParent();
void LevelsAfterForkInChild(pid_t ownTid);

}  // namespace yar::internal
