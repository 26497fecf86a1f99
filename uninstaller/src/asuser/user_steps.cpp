/*
 * Lists the folders a user owns by running this same program as that user with the folders step,
 * which prints one path per line; lines that are not absolute paths are skipped, and the rest are
 * cleaned and added to what FoldersOfUser gives.
 */
#include "user_steps.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QFile>

#include "asuser/run_as_user.h"

namespace appinstaller {

namespace {

// Exit status of a helper asked for what it does not do, or as root.
constexpr int kStepRefused = 2;
constexpr char kFoldersStep[] = "folders";

}  // namespace

UserFolders FoldersOfAccount(const Account& account)
{
    UserFolders folders = FoldersOfUser(account.uid, account.home);
    const ChildRun run = RunAsUser(account, "/proc/self/exe", {kUserStepOption, kFoldersStep}, kUserStepTime);
    // Only a run that ended by itself with status 0 counts; otherwise the folders from uid and
    // home stand alone.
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

std::optional<int> RunUserStep(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], kUserStepOption) != 0)
        return std::nullopt;
    // Refusing root means the step only ever answers as the user it was started as.
    if (getuid() == 0 || geteuid() == 0 || argc != 3 || std::strcmp(argv[2], kFoldersStep) != 0)
        return kStepRefused;
    // Names are encoded as the user's locale encodes them.
    std::setlocale(LC_ALL, "");
    const UserFolders folders = FoldersFromUserDirs(QDir::homePath());
    if (!folders.known)
        return 1;
    for (const QString& folder : folders.ownFolders)
        std::printf("%s\n", QFile::encodeName(folder).constData());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace appinstaller
