#pragma once
// Administrator rights as a Linux desktop grants them: started by another user than root, the
// program runs itself again through polkit's pkexec, which asks for the rights, and hands on the
// exit status of that elevated run. Its action file (polkit/, installed beside polkit's actions)
// lets the elevated run keep the display. The elevated run takes nothing else from that user.
#include <QByteArray>
#include <QList>
#include <optional>

namespace appinstaller {

// Exit status of pkexec when the rights were refused or the request dismissed, or when it could
// not run the program (the exec below fails with it too).
inline constexpr int kPkexecRefused = 127;
inline constexpr int kPkexecDismissed = 126;

// Nothing when the process runs as root already, or when the elevation could not be had (no
// pkexec, rights refused, request dismissed): start-up goes on and refuses as without it.
// Otherwise the exit status of the elevated run.
std::optional<int> RunElevated();

// The elevation itself: "pkexec <program>" with nothing after it, pkexec found through PATH.
std::optional<int> ElevateThroughPkexec(const char* program);

// The locale variables of env, where their values are plain names as pkexec lets them through.
QList<QByteArray> LocaleEnvironment(const char* const* env);

// The environment of a run as root for an invoking user: of env only the display, the locale and
// the variables that name the invoking user, with values pkexec would let through; PATH, HOME,
// USER and LOGNAME are root's own (home and name as given).
QList<QByteArray> ElevatedEnvironment(const char* const* env, const QByteArray& rootHome,
                                      const QByteArray& rootName);

// Run as root for an invoking user: replaces the process's environment with ElevatedEnvironment
// and keeps only the program name of the arguments. Returns whether it did.
bool TakeNothingFromTheInvoker(int& argc);

}  // namespace appinstaller
