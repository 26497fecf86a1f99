/*
 * Builds the application object, installs the translation catalogues that match the default
 * locale's language, then sets the window icon from the program's resources.
 */
#include "application.h"

#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QTranslator>

#include "pavex/resource.h"

namespace appinstaller {

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    LoadTranslators();
    setWindowIcon(QIcon(":/Uninstall/Images/icon.png"));
}

void Application::LoadTranslators()
{
    LoadTranslators(Pavex::GetTargetPath() + "translations/");
}

void Application::LoadTranslators(const QString& directory)
{
    // Only Chinese picks the _zh catalogues; every other language gets the English ones.
    const QString pattern = QLocale().language() == QLocale::Chinese ? "*_zh.qm" : "*_en.qm";
    const QDir dir(directory + "/");
    for (const QString& name : dir.entryList({pattern})) {
        // Parented to the application, so each translator lives as long as the application does.
        auto* translator = new QTranslator(qApp);
        translator->load(name, directory);
        QCoreApplication::installTranslator(translator);
    }
}

}  // namespace appinstaller
