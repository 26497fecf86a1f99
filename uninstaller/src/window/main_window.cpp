/*
 * Builds the frameless, translucent main window, stacks the progress page and the end page in it,
 * and switches between them. The constructor sets the frameless flag, runs setupUi and then
 * InitWindow, which creates the pages, loads every style sheet from the resources and wires the
 * pages' signals. onUninstall shows the progress page and starts the worker; its finish brings
 * onFinishedUnInstall, which fills the end page from the manager's last result before showing it.
 * closeEvent ignores every close while the worker still runs.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QStackedWidget>

#include "completed_page.h"
#include "forms.h"
#include "install_process.h"
#include "installing_page.h"
#include "pavex/resource.h"

namespace appinstaller {

namespace {

const char kQssDir[] = ":/Uninstall/Qss/";

}  // namespace

void MainWindowUI::setupUi(QWidget* window)
{
    NameForm(window, "MainWindowUI");
    // 744 by 504 is the 720 by 480 stack plus the grid's 12-pixel margins on each side (720 + 24,
    // 480 + 24), which leaves room for the drop shadow.
    window->resize(744, 504);
    window->setMinimumSize(744, 504);
    window->setMaximumSize(744, 504);
    gridLayout_2 = MakeGrid(window, "gridLayout_2", 0, {12, 12, 12, 12});
    m_pInstallStackedWidget = MakeWidget<QStackedWidget>(window, "m_pInstallStackedWidget");
    m_pInstallStackedWidget->setMinimumSize(0, 480);
    m_pInstallStackedWidget->setMaximumSize(16777215, 480);
    gridLayout_2->addWidget(m_pInstallStackedWidget, 0, 0);
    verticalSpacer = new QSpacerItem(20, 323, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_2->addItem(verticalSpacer, 1, 0);
    window->setWindowTitle(QCoreApplication::translate("MainWindowUI", "MainWindowUI"));
    QMetaObject::connectSlotsByName(window);
}

MainWindow::MainWindow(QWidget* parent) : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    m_ui.setupUi(this);
    InitWindow();
}

void MainWindow::InitWindow()
{
    if (!m_pInstallingPage)
        m_pInstallingPage = new InstallingPage(this);
    if (!m_pCompletedPage)
        m_pCompletedPage = new UnInstallCompletedPage(this);
    m_ui.m_pInstallStackedWidget->addWidget(m_pInstallingPage);
    m_ui.m_pInstallStackedWidget->addWidget(m_pCompletedPage);

    // Every file of the resource folder goes to ReadAll at once, in QDir's default order, sorted
    // by name.
    const QStringList sheets = QDir(kQssDir).entryList(QDir::Files);
    setStyleSheet(Pavex::CFile::ReadAll(sheets, kQssDir));

    connect(m_pInstallingPage, &InstallingPage::signalunInstallFinished, this, &MainWindow::onFinishedUnInstall);
    connect(m_pInstallingPage, &InstallingPage::signalClose, this, &QWidget::close);
    connect(m_pCompletedPage, &UnInstallCompletedPage::signalClose, this, &QWidget::close);
    m_ui.m_pInstallStackedWidget->setCurrentWidget(m_pInstallingPage);

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 114));
    shadow->setBlurRadius(12);
    m_ui.m_pInstallStackedWidget->setGraphicsEffect(shadow);

    setAutoFillBackground(true);
    QPalette pal = palette();
    // A transparent window brush together with WA_TranslucentBackground lets the margin around the
    // stack show what lies behind the window, so only the shadow is drawn there.
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::transparent));
    setPalette(pal);
    setWindowOpacity(1.0);
    setAttribute(Qt::WA_TranslucentBackground);
}

void MainWindow::onUninstall()
{
    m_ui.m_pInstallStackedWidget->setCurrentWidget(m_pInstallingPage);
    m_pInstallingPage->StartUnInstall();
}

void MainWindow::onFinishedUnInstall()
{
    // The result is set before the switch, so the end page already shows it when it appears.
    m_pCompletedPage->ShowResult(InstallProcessMgr::GetInstance()->LastResult());
    m_ui.m_pInstallStackedWidget->setCurrentWidget(m_pCompletedPage);
}

void MainWindow::closeEvent(QCloseEvent* e)
{
    if (m_pInstallingPage->IsUnInstalling()) {
        e->ignore();
        return;
    }
    QWidget::closeEvent(e);
}

}  // namespace appinstaller
