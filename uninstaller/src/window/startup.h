#pragma once
// Start-up after the application object exists: resources and style sheet, the rights, the running
// check, the installed check and the confirmation, then the uninstall.
#include <QApplication>

namespace appinstaller {

class RootSteps;

// The process exit code: -1 after a refusal; after a confirmed uninstall the event loop's result,
// or 1 when the uninstall was incomplete. root does the steps that need root's rights; without it
// (the rights were not granted) start-up refuses.
int RunUninstaller(QApplication& app, RootSteps* root);

}  // namespace appinstaller
