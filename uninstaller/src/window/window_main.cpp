/*
 * Exported entry of the window module: it creates the application, then returns RunUninstaller's
 * exit code for the given root steps.
 */
#include "window_main.h"

#include "application.h"
#include "startup.h"

extern "C" __attribute__((visibility("default"))) int appinstaller_window_main(int argc, char** argv,
                                                                                appinstaller::RootSteps* root)
{
    appinstaller::Application app(argc, argv);
    return appinstaller::RunUninstaller(app, root);
}
