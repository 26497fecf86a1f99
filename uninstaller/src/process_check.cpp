#include "process_check.h"

#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>

namespace appinstaller {

namespace {

QString BaseName(const QString& path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// Processes without a readable name (kernel threads) never match: exeName is not empty.
bool AnotherRunsAs(const QString& exeName, const QList<ProcessEntry>& processes, qint64 own,
                   const QList<qint64>& ownProcesses)
{
    return std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) {
        return p.pid != own && !ownProcesses.contains(p.pid) && p.name == exeName;
    });
}

}  // namespace

QString ExecutableName(const QString& programName)
{
    const int cut = std::max(programName.lastIndexOf('/'), programName.lastIndexOf('\\'));
    return programName.mid(cut + 1);
}

QString ProcProcessLister::NameOf(const QString& pidDir) const
{
    QString exe = QFile::symLinkTarget(pidDir + "/exe");
    if (!exe.isEmpty()) {
        static const QString kDeleted = " (deleted)";
        if (exe.endsWith(kDeleted))
            exe.chop(kDeleted.size());
        return BaseName(exe);
    }
    QFile cmdline(pidDir + "/cmdline");
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray args = cmdline.read(4096);
    return BaseName(QString::fromLocal8Bit(args.left(args.indexOf('\0'))));
}

std::optional<QList<ProcessEntry>> ProcProcessLister::Snapshot() const
{
    QDir proc(m_procRoot);
    if (!proc.exists())
        return std::nullopt;
    QList<ProcessEntry> entries;
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // A process that ended during the walk leaves no name and is skipped.
        const QString name = NameOf(proc.filePath(entry));
        if (!name.isEmpty())
            entries.append({pid, name});
    }
    return entries;
}

qint64 ProcProcessLister::OwnPid() const
{
    return getpid();
}

bool IsProcessRunning(const QString& programName, const ProcessLister& lister, const QList<qint64>& ownProcesses)
{
    const QString exeName = ExecutableName(programName);
    // An empty name is no program's, and would match processes without a readable name.
    if (exeName.isEmpty())
        return false;
    const auto processes = lister.Snapshot();
    return processes && AnotherRunsAs(exeName, *processes, lister.OwnPid(), ownProcesses);
}

std::optional<bool> IsProcessRunningIfKnown(const QString& programName, const ProcessLister& lister,
                                            const QList<qint64>& ownProcesses)
{
    const QString exeName = ExecutableName(programName);
    if (exeName.isEmpty())
        return false;
    const auto processes = lister.Snapshot();
    const qint64 own = lister.OwnPid();
    // A walk that did not even find the walker read nothing of the system's processes.
    if (!processes ||
        std::none_of(processes->begin(), processes->end(), [own](const ProcessEntry& p) { return p.pid == own; }))
        return std::nullopt;
    return AnotherRunsAs(exeName, *processes, own, ownProcesses);
}

}  // namespace appinstaller
