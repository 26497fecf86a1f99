// Priorities of runtime threads as they start.
#pragma once

namespace yar::internal {

// Puts the calling thread, new, at its process class's normal level: Windows starts a thread
// there whatever its creator's level.
void StartAtNormalPriority();

}  // namespace yar::internal
