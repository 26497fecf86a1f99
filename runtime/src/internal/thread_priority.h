// Priorities of runtime threads as they start and end.
#pragma once

namespace yar::internal {

// Puts the calling thread, new, at its process class's normal level: Windows starts a thread
// there whatever its creator's level.
void StartAtNormalPriority();

// Forgets the calling runtime thread's own level as it ends, so that no thread that takes its id
// later gets it. Called once the thread is marked finished and its record's lock let go: the table's
// lock is taken before a record's, never after.
void ForgetOwnLevel();

}  // namespace yar::internal
