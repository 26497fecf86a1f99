/*
 * Builds the environment lists for a root run and for the window started as the user out of a raw,
 * null-terminated env array. Only chosen variable names whose values pass a check are kept, and a
 * built list then becomes the process's whole environment. Fixed entries come first, then the kept
 * ones in the order env lists them.
 */
#include "elevation.h"

#include <stdlib.h>

namespace appinstaller {

namespace {

const char* const kLocaleVariables[] = {"LANG",        "LANGUAGE",    "LC_ALL",  "LC_COLLATE", "LC_CTYPE",
                                        "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME"};
const char* const kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
const char* const kInvokerVariables[] = {"SUDO_UID", "PKEXEC_UID"};

// pkexec's rule for the values it keeps: no "%", "..", or "/".
bool PlainValue(const QByteArray& value)
{
    return !value.isEmpty() && !value.contains('%') && !value.contains("..") && !value.contains('/');
}

bool AnyValue(const QByteArray& value)
{
    return !value.isEmpty();
}

// Scans env for entries whose name, the text before the first '=', equals one of names exactly and
// whose value passes accepts. An entry with no '=' or with an empty name never matches, since
// equals is then -1 or 0. A name that env lists twice is kept twice. Example: LANG=en_US.UTF-8 is
// kept, LANG=../x is not.
template <size_t N>
QList<QByteArray> Kept(const char* const* env, const char* const (&names)[N], bool (*accepts)(const QByteArray&))
{
    QList<QByteArray> kept;
    for (const char* const* entry = env; *entry; ++entry) {
        const QByteArray variable(*entry);
        const int equals = variable.indexOf('=');
        const QByteArray name = variable.left(equals);
        for (const char* wanted : names) {
            if (equals > 0 && name == wanted && accepts(variable.mid(equals + 1)))
                kept << variable;
        }
    }
    return kept;
}

}  // namespace

QList<QByteArray> LocaleEnvironment(const char* const* env)
{
    return Kept(env, kLocaleVariables, PlainValue);
}

QList<QByteArray> RootEnvironment(const char* const* env, const QByteArray& rootHome, const QByteArray& rootName)
{
    const QList<QByteArray> kept{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + rootHome, "USER=" + rootName,
                                 "LOGNAME=" + rootName};
    return kept + LocaleEnvironment(env) + Kept(env, kInvokerVariables, PlainValue);
}

QList<QByteArray> WindowEnvironment(const char* const* env, const QByteArray& home)
{
    // The window draws with the raster engine: it loads no GL driver.
    const QList<QByteArray> kept{"HOME=" + home, "PATH=/usr/bin:/bin", "QT_XCB_GL_INTEGRATION=none"};
    // The window is the user's: whatever display the user gave, it opens with the user's rights.
    return kept + LocaleEnvironment(env) + Kept(env, kDisplayVariables, AnyValue);
}

// Every entry must hold '='. setenv overwrites, so of two entries with the same name the later one
// wins.
void ReplaceEnvironment(const QList<QByteArray>& env)
{
    clearenv();
    for (const QByteArray& variable : env) {
        const int equals = variable.indexOf('=');
        setenv(variable.left(equals).constData(), variable.constData() + equals + 1, 1);
    }
}

}  // namespace appinstaller
