#include "elevation.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "user_folders.h"

extern char** environ;

namespace appinstaller {

std::optional<int> ElevateThroughPkexec(const char* program)
{
    char* const args[] = {const_cast<char*>("pkexec"), const_cast<char*>(program), nullptr};
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        execvp(args[0], args);
        _exit(kPkexecRefused);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == kPkexecRefused || code == kPkexecDismissed)
        return std::nullopt;
    return code;
}

std::optional<int> RunElevated()
{
    if (geteuid() == 0)
        return std::nullopt;
    // pkexec wants the program's full path, and its action file names that path.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::nullopt;
    self[length] = '\0';
    return ElevateThroughPkexec(self);
}

namespace {

const char* const kLocaleVariables[] = {"LANG",        "LANGUAGE",    "LC_ALL",  "LC_COLLATE", "LC_CTYPE",
                                        "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME"};
// The display's variables; only XAUTHORITY names a file.
const char* const kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
const char* const kInvokerVariables[] = {"SUDO_UID", "PKEXEC_UID"};

// pkexec's rule for the values it keeps: no "%" or "..", and no "/" but in a file name.
bool PlainValue(const QByteArray& name, const QByteArray& value)
{
    return !value.isEmpty() && !value.contains('%') && !value.contains("..") &&
           (name == "XAUTHORITY" || !value.contains('/'));
}

template <size_t N>
QList<QByteArray> Kept(const char* const* env, const char* const (&names)[N])
{
    QList<QByteArray> kept;
    for (const char* const* entry = env; *entry; ++entry) {
        const QByteArray variable(*entry);
        const int equals = variable.indexOf('=');
        const QByteArray name = variable.left(equals);
        for (const char* wanted : names) {
            if (equals > 0 && name == wanted && PlainValue(name, variable.mid(equals + 1)))
                kept << variable;
        }
    }
    return kept;
}

}  // namespace

QList<QByteArray> LocaleEnvironment(const char* const* env)
{
    return Kept(env, kLocaleVariables);
}

QList<QByteArray> ElevatedEnvironment(const char* const* env, const QByteArray& rootHome,
                                      const QByteArray& rootName)
{
    // The window draws with the raster engine: root loads no GL driver.
    QList<QByteArray> kept{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + rootHome, "USER=" + rootName,
                           "LOGNAME=" + rootName, "QT_XCB_GL_INTEGRATION=none"};
    return kept + Kept(env, kDisplayVariables) + LocaleEnvironment(env) + Kept(env, kInvokerVariables);
}

bool TakeNothingFromTheInvoker(int& argc)
{
    if (geteuid() != 0 || !InvokingUser())
        return false;
    const passwd* root = getpwuid(geteuid());
    const QList<QByteArray> env = ElevatedEnvironment(environ, root && root->pw_dir ? root->pw_dir : "/",
                                                      root && root->pw_name ? root->pw_name : "root");
    clearenv();
    for (const QByteArray& variable : env) {
        const int equals = variable.indexOf('=');
        setenv(variable.left(equals).constData(), variable.constData() + equals + 1, 1);
    }
    argc = 1;
    return true;
}

}  // namespace appinstaller
