#include "user_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <QDebug>
#include <QDir>
#include <QFile>

#include "asuser/run_as_user.h"
#include "file_ops.h"
#include "install_process.h"
#include "rootsafe/unique_fd.h"
#include "targets.h"

namespace appinstaller {

namespace {

constexpr qint64 kUserDirsLimit = 64 * 1024;
// Exit status of a helper asked for what it does not do, or as root.
constexpr int kStepRefused = 2;

ChildRun RunStep(const Account& account, const QByteArray& step, const QList<QByteArray>& args)
{
    return RunAsUser(account, "/proc/self/exe",
                     QList<QByteArray>{kUserStepOption, step, QFile::encodeName(account.home)} + args, kUserStepTime);
}

// The user's user-dirs.dirs, read only as a regular file of bounded size: a FIFO or a device in its
// place would hold or flood the reader. Empty when there is none; nothing when it cannot be read so.
std::optional<QByteArray> ReadUserDirsFile(const QString& home)
{
    const QByteArray path = QFile::encodeName(home + "/.config/user-dirs.dirs");
    const rootsafe::UniqueFd fd(open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid())
        return errno == ENOENT ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kUserDirsLimit)
        return std::nullopt;
    QByteArray text(kUserDirsLimit + 1, '\0');
    qint64 total = 0;
    for (;;) {
        const ssize_t got = read(fd.Get(), text.data() + total, text.size() - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        total += got;
        if (total > kUserDirsLimit)
            return std::nullopt;
    }
    text.truncate(static_cast<int>(total));
    return text;
}

}  // namespace

UserFolders FoldersOfAccount(const Account& account)
{
    UserFolders folders = FoldersOfUser(account.uid, account.home);
    const ChildRun run = RunStep(account, "folders", {});
    if (run.ended && run.status == 0) {
        for (const QByteArray& line : run.report.split('\n')) {
            const QString folder = QFile::decodeName(line);
            if (QDir::isAbsolutePath(folder))
                folders.ownFolders << QDir::cleanPath(folder);
        }
    }
    folders.ownFolders.removeDuplicates();
    return folders;
}

bool DeleteShortcutsAs(const Account& account, const QString& nameEN, const QString& nameCH)
{
    const ChildRun run = RunStep(account, "shortcuts", {QFile::encodeName(nameEN), QFile::encodeName(nameCH)});
    if (!run.ended)
        qWarning() << "Shortcut step ended: it took longer than" << kUserStepTime.count() << "seconds";
    return run.ended && run.status == 0;
}

std::optional<int> RunUserStep(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], kUserStepOption) != 0)
        return std::nullopt;
    if (getuid() == 0 || geteuid() == 0 || argc < 4)
        return kStepRefused;
    // Names arrive encoded as the run that passed them encodes them.
    std::setlocale(LC_ALL, "");
    const QByteArray step = argv[2];
    const QString home = QFile::decodeName(argv[3]);
    const std::optional<QByteArray> dirs = ReadUserDirsFile(home);
    if (!dirs) {
        std::fprintf(stderr, "uninstall: %s/.config/user-dirs.dirs is not a regular file of at most %lld bytes\n",
                     argv[3], static_cast<long long>(kUserDirsLimit));
        return 1;
    }
    const UserFolders folders = FoldersOfUser(getuid(), home, ParseUserDirs(*dirs, home));
    if (step == "folders" && argc == 4) {
        for (const QString& folder : folders.ownFolders)
            std::printf("%s\n", QFile::encodeName(folder).constData());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (step == "shortcuts" && argc == 6) {
        FileOperations files;
        const ShortcutTargets targets =
            ListShortcutTargets(QFile::decodeName(argv[4]), QFile::decodeName(argv[5]), folders);
        return DeleteShortcutTargets(targets, files) ? 0 : 1;
    }
    return kStepRefused;
}

}  // namespace appinstaller
