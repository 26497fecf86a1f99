#pragma once
// Qt's GUI looks into the session's runtime folder when it starts and, where XDG_RUNTIME_DIR names
// none, makes one in /tmp for good: a test program gives it a folder of its own instead.
#include <QFile>
#include <QTemporaryDir>

namespace appinstaller::test {

class OwnRuntimeDir {
public:
    OwnRuntimeDir()
    {
        if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && m_dir.isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
    }

private:
    QTemporaryDir m_dir;
};

}  // namespace appinstaller::test
