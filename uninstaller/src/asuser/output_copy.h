#pragma once
// What a child that has become another user writes on its standard error, passed on to this
// process's own (root's terminal, say) as text that cannot steer a terminal, by a thread of its own.
#include <sys/types.h>

#include <cstddef>
#include <thread>

#include "rootsafe/unique_fd.h"

namespace appinstaller {

// The most one copy passes on. Past it, what the child writes is still read, and dropped, so that
// the child never blocks on a full pipe.
inline constexpr std::size_t kCopyLimit = 1024 * 1024;

// A pipe for the child's output, copied to `to`: printable ASCII, line ends ("\n") and well-formed
// UTF-8 of characters beyond the control ones pass; every other byte (the escape that starts a
// terminal's control sequence, carriage returns, C1 controls, malformed UTF-8) is dropped. A
// character cut between two reads is joined. The child may hand the pipe to processes of its own
// that outlive it: the copy ends when the pipe closes or when it is destroyed, which passes what the
// pipe holds at that moment and stops. A `to` nobody reads any more ends the passing, not the
// process (no SIGPIPE).
class OutputCopy {
public:
    // Makes the pipe and starts the copying thread.
    explicit OutputCopy(int to);
    ~OutputCopy();
    OutputCopy(const OutputCopy&) = delete;
    OutputCopy& operator=(const OutputCopy&) = delete;

    // False when the pipe, the means to stop the copy, or its thread could not be had.
    bool Valid() const { return m_thread.joinable(); }
    // The pipe's write end for the child; it closes on exec.
    int ChildEnd() const { return m_childEnd.Get(); }
    // Drops this process's write end, once the child holds its own.
    void CloseChildEnd() { m_childEnd.Reset(); }

private:
    void Run();
    // Copies what one read of at most `most` bytes brings: its size, 0 at the end of the pipe, -1
    // on an error.
    ssize_t CopyRead(std::size_t most);
    void Pass(const char* data, std::size_t size);
    void Write(const char* data, std::size_t size);

    rootsafe::UniqueFd m_from;
    rootsafe::UniqueFd m_childEnd;
    rootsafe::UniqueFd m_stop;  // an eventfd the destructor signals
    const int m_to;
    std::thread m_thread;
    // The copying thread's own.
    char m_partial[4] = {};  // the start of a multi-byte character
    int m_have = 0;          // its bytes so far
    int m_need = 0;          // all its bytes; 0 between characters
    std::size_t m_written = 0;
};

}  // namespace appinstaller
