#pragma once
// What a run as root for a user keeps of the environment it was given: the root process takes
// nothing of that user's but the locale and the ids that name the user; the window it starts as the
// user gets the display the user gave.
#include <QByteArray>
#include <QList>

namespace appinstaller {

// The locale variables of env, where their values are plain names as pkexec lets them through.
QList<QByteArray> LocaleEnvironment(const char* const* env);

// The root process's own environment: of env only the locale and the variables that name the
// invoking user; PATH, HOME, USER and LOGNAME are root's own (home and name as given).
QList<QByteArray> RootEnvironment(const char* const* env, const QByteArray& rootHome, const QByteArray& rootName);

// The environment of the window started as the user: the user's home, a plain PATH, the locale, and
// the display variables of env (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY) that are set.
QList<QByteArray> WindowEnvironment(const char* const* env, const QByteArray& home);

// Replaces the process's environment with env.
void ReplaceEnvironment(const QList<QByteArray>& env);

}  // namespace appinstaller
