#pragma once
// The conversation between the window and the root helper: over one stream socket (the helper's
// standard input and output), one request at a time, each answered on one short line.
#include <QByteArray>
#include <optional>
#include <utility>

#include "rootsafe/unique_fd.h"

namespace appinstaller::roothelper {

// The helper's first line.
inline constexpr char kReady[] = "ready";
// Requests and their answers.
inline constexpr char kRunning[] = "running";              // yes or no
inline constexpr char kInstalled[] = "installed";          // yes or no
inline constexpr char kRemoveFolder[] = "remove-folder";   // done or failed
inline constexpr char kClearKey[] = "clear-key";           // done or failed
inline constexpr char kYes[] = "yes";
inline constexpr char kNo[] = "no";
inline constexpr char kDone[] = "done";
inline constexpr char kFailed[] = "failed";
// The answer to anything else.
inline constexpr char kRefused[] = "refused";

// The longest line either side sends.
inline constexpr int kLineLimit = 64;

// One line without its end. Nothing at the end of the stream, on an error, or past kLineLimit
// bytes without an end: the conversation is over then. Where a stop descriptor is given (a pidfd,
// say), also as soon as it is readable, whatever the stream still holds or a line under way.
std::optional<QByteArray> ReadLine(int fd, int stop = -1);

// Sends one line; false when the other side is gone (no SIGPIPE is raised).
bool WriteLine(int fd, const QByteArray& line);

// The two ends of a new conversation: a connected stream socket pair that no program started later
// inherits. Both invalid when none can be had.
std::pair<rootsafe::UniqueFd, rootsafe::UniqueFd> NewChannel();

// Takes the conversation from standard input and output, which must be one stream socket: returns
// it on a descriptor of its own that no program started later inherits, and leaves /dev/null in
// their place, so that nothing printed by mistake reaches the other side. Nothing when they are
// not one socket.
rootsafe::UniqueFd TakeStandardChannel();

}  // namespace appinstaller::roothelper
