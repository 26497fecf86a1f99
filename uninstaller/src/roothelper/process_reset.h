#pragma once
// A root process started for a user inherits what that user set: the umask, blocked and ignored
// signals, resource limits, the terminal's process group.
namespace appinstaller::roothelper {

// Puts all of it back to known values, before anything else runs: umask 022, no signal blocked,
// every disposition the default, no limit on CPU time, file size and address space, at least 1024
// open files (as far as the hard limits go where the system lets no process raise them), and a
// session of its own, away from the user's terminal (a process that already
// leads its group stays in its session).
void ResetProcessState();

}  // namespace appinstaller::roothelper
