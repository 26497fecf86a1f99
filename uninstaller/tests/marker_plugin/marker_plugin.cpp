// A platform plugin in name only: loaded into a process, it appends "uid=<effective uid>" to the
// file "marker" beside itself, and Qt then finds no platform in it. Tests hand it to the program
// through Qt's plugin options and variables to see whether the program took it.
#include <dlfcn.h>
#include <unistd.h>

#include <QObject>
#include <QtPlugin>
#include <cstdio>
#include <string>

class MarkerPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "marker.json")
};

__attribute__((constructor)) static void WriteMarker()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&WriteMarker), &info) || !info.dli_fname)
        return;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "marker";
    if (FILE* marker = std::fopen(path.c_str(), "a")) {
        std::fprintf(marker, "uid=%d\n", static_cast<int>(geteuid()));
        std::fclose(marker);
    }
}

#include "marker_plugin.moc"
