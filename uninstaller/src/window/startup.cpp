/*
 * Runs the uninstaller once the application object exists. RunUninstaller registers the resource
 * file for its whole run, applies the style sheet, hands the root steps to the manager and then
 * checks, in order, for rights, a running tool and an installation, each failure ending in a
 * warning and -1. Only after the user confirms does it centre and show the main window, start the
 * uninstall and enter the event loop.
 */
#include "startup.h"

#include <QMessageBox>
#include <QPushButton>
#include <QResource>
#include <QScreen>

#include "install_process.h"
#include "main_window.h"
#include "pavex/dialogs.h"
#include "pavex/resource.h"
#include "root_steps.h"

namespace appinstaller {

namespace {

void SetDialogStrings()
{
    // The seven button and title strings are translated and passed to the dialog class in this
    // order.
    QStringList texts;
    for (const char* text : {"OK", "Cancel", "Close", "Success", "Error", "Warning", "Message"})
        texts << QObject::tr(text);
    Pavex::CModalTipDialog::setConstStrings(texts);
}

int Refuse(const QString& text)
{
    SetDialogStrings();
    Pavex::CModalTipDialog::ShowMessageWarn(text, Pavex::CModalTipDialog::SizeSmall, nullptr);
    return -1;
}

bool Confirmed()
{
    Pavex::CModalTipDialog dialog;
    dialog.setDialogModel(Pavex::CModalTipDialog::ModelConfirm);
    dialog.setContentText(QObject::tr("DetermineTheUninstalfYANYiIa"));
    dialog.setDialogSize(Pavex::CModalTipDialog::SizeLarge);
    dialog.SetYesAndNoText(QObject::tr("Confirm"), QObject::tr("Cancel"));
    dialog.GetConfirmBtn()->setStyleSheet("QPushButton {background-color: #19549d;border: 2px solid #19549d;}");
    return dialog.exec() != 0;
}

// The program's resource file, registered for one run: its entry goes once the run's windows are
// gone, as Qt frees none at exit.
class RunResource {
public:
    explicit RunResource(QString& qss) : m_path(QCoreApplication::applicationDirPath() + "/rcc/guiresource.rcc")
    {
        Pavex::InitResource(m_path, qss, false);
    }
    ~RunResource() { QResource::unregisterResource(m_path); }
    RunResource(const RunResource&) = delete;
    RunResource& operator=(const RunResource&) = delete;

private:
    QString m_path;
};

int NotInstalled()
{
    QMessageBox box(QMessageBox::Warning, QString(), QObject::tr("ThisSoftwareIsNotCurmXqDCfI"), QMessageBox::Ok);
    box.setObjectName("notInstalledBox");
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return -1;
}

}  // namespace

int RunUninstaller(QApplication& app, RootSteps* root)
{
    QString qss;
    // Declared before the window, so it is destroyed after it, keeping the resource registered
    // while any window from it exists.
    const RunResource resource(qss);
    app.setStyleSheet(qss);

    if (!root)
        return Refuse(QObject::tr("AuthorizationRefused"));
    InstallProcessMgr::GetInstance()->SetRootSteps(root);

    MainWindow window;
    // A root helper that goes away before the confirmation has changed nothing: as without rights.
    const std::optional<bool> running = root->IsToolRunning();
    if (running.value_or(false))
        return Refuse(QObject::tr("TheClientIsRunningPrnptTrdtT"));
    // IsInstalled is asked only when IsToolRunning answered; a missing answer from either leads to
    // the refusal for rights. Example: running false and installed true go on to the confirmation.
    const std::optional<bool> installed = running ? root->IsInstalled() : std::nullopt;
    if (!installed)
        return Refuse(QObject::tr("AuthorizationRefused"));
    if (!*installed)
        return NotInstalled();
    if (!Confirmed())
        return -1;

    // Centres the window on the primary screen's free area; with no primary screen it stays where
    // it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    window.onUninstall();
    const int result = app.exec();
    if (result != 0)
        return result;
    return InstallProcessMgr::GetInstance()->LastResult().Complete() ? 0 : 1;
}

}  // namespace appinstaller
