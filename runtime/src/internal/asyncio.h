// What the socket and file modules need of the asynchronous I/O module.
#pragma once

namespace yar::internal {

// Completes every operation waiting on the socket or file with 995, unbinds it from its queue,
// and waits for a file operation inside its system call. Called before the descriptor is closed:
// once closed, the system would drop the operations silently, or the number could name another.
void CancelIo(int fd);

}  // namespace yar::internal
