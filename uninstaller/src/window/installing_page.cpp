/*
 * Builds the progress page and drives the uninstall worker from it. setupUi lays out the upper
 * widget over a bottom area with a status label, a percentage label, a bar made of a frame inside
 * a 648-pixel box, and a Cancel button in the lower right corner. The manager's signalProcess
 * reaches onProcessInfo, which updates both labels and widens the frame in proportion to the
 * percentage. StartUnInstall hides the Cancel button and starts an UnInstallThread whose finished
 * signal the page passes on as signalunInstallFinished; IsUnInstalling and the destructor read the
 * same thread pointer.
 */
#include "installing_page.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "forms.h"
#include "install_process.h"
#include "pavex/buttons.h"
#include "pavex/dialogs.h"
#include "upper_widget.h"

namespace appinstaller {

void InstallingUI::setupUi(QWidget* page)
{
    NameForm(page, "InstallingUI");
    page->resize(720, 480);
    page->setFixedSize(720, 480);
    gridLayout = MakeGrid(page, "gridLayout", 0, {0, 0, 0, 0});
    m_pContainerWidget = MakeWidget<QWidget>(page, "m_pContainerWidget");
    m_pContainerWidget->setFixedSize(720, 480);
    gridLayout_4 = MakeGrid(m_pContainerWidget, "gridLayout_4", 0, {0, 0, 0, 0});

    const PageParts parts = MakePageParts(m_pContainerWidget, gridLayout_4, {36, 26, 36, 24});
    m_pUpperWidget = parts.upper;
    m_pBottomWidget = parts.bottom;
    gridLayout_3 = parts.bottomGrid;

    verticalLayout_2 = MakeBox<QVBoxLayout>("verticalLayout_2", 6);
    horizontalLayout = MakeBox<QHBoxLayout>("horizontalLayout", 0);
    m_pInstallingLabel = MakeWidget<QLabel>(m_pBottomWidget, "m_pInstallingLabel");
    m_pInstallProgressLabel = MakeWidget<QLabel>(m_pBottomWidget, "m_pInstallProgressLabel");
    // Both labels get a height of exactly 24 and a minimum width of 160; 16777215 is Qt's largest
    // widget size, so the width may still grow.
    for (QLabel* label : {m_pInstallingLabel, m_pInstallProgressLabel}) {
        label->setMinimumSize(160, 24);
        label->setMaximumSize(16777215, 24);
        horizontalLayout->addWidget(label);
    }
    horizontalLayout->addItem(HSpacer());
    verticalLayout_2->addLayout(horizontalLayout);

    m_pWidgetProcessBar = MakeWidget<QWidget>(m_pBottomWidget, "m_pWidgetProcessBar");
    m_pWidgetProcessBar->setFixedSize(648, 16);
    // The 3-pixel margins keep the filled frame inside the bar's border; onProcessInfo subtracts
    // these 6 pixels from the bar's width.
    horizontalLayout_3 = MakeLayout<QHBoxLayout>(m_pWidgetProcessBar, "horizontalLayout_3", 0, {3, 3, 3, 3});
    frame = MakeWidget<QFrame>(m_pWidgetProcessBar, "frame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    horizontalLayout_3->addWidget(frame);
    // The spacer takes whatever width the frame does not, so the frame grows from the left edge.
    horizontalLayout_3->addItem(HSpacer());
    verticalLayout_2->addWidget(m_pWidgetProcessBar);
    gridLayout_3->addLayout(verticalLayout_2, 0, 0);

    m_pCancelBtn = MakeWidget<Pavex::CSecondCommandButton>(m_pBottomWidget, "m_pCancelBtn");
    m_pCancelBtn->setFixedSize(88, 32);
    AddButtonRow(gridLayout_3, horizontalLayout_2, "horizontalLayout_2", verticalLayout, m_pCancelBtn);
    gridLayout->addWidget(m_pContainerWidget, 0, 0);

    page->setWindowTitle(QCoreApplication::translate("InstallingUI", "MainWindowUI"));
    m_pCancelBtn->setText(QCoreApplication::translate("InstallingUI", "UndoMerge"));
    QMetaObject::connectSlotsByName(page);
}

InstallingPage::InstallingPage(QWidget* parent) : QWidget(parent)
{
    m_ui.setupUi(this);
    InitPage();
}

InstallingPage::~InstallingPage()
{
    // The pointer is null until StartUnInstall, so a page that never started a worker does not
    // wait.
    if (m_thread)
        m_thread->wait();
}

void InstallingPage::InitPage()
{
    m_iProcess = 0;
    // The bar starts empty, as a frame of width zero.
    m_ui.frame->setFixedWidth(0);
    m_ui.frame->setStyleSheet("background:red; border-radius:5px; border:none;");
    m_ui.m_pWidgetProcessBar->setStyleSheet("border:1px solid rgba(0,0,0,0.2);border-radius:8px");
    // The status text can outgrow its label's minimum width; keep the percentage apart from it.
    m_ui.m_pInstallProgressLabel->setIndent(8);
    connect(m_ui.m_pCancelBtn, &QPushButton::clicked, this, &InstallingPage::onCancelInstall);
    connect(m_ui.m_pUpperWidget, &UpperWidget::signalClose, this, &InstallingPage::signalClose);
    // If the manager emits from the worker's thread, AutoConnection queues the call, so the
    // widgets are only touched in the page's own thread.
    connect(InstallProcessMgr::GetInstance(), &InstallProcessMgr::signalProcess, this,
            &InstallingPage::onProcessInfo, Qt::AutoConnection);
}

void InstallingPage::onProcessInfo(int iProcess, QString strProcessName)
{
    m_ui.m_pInstallingLabel->setText(strProcessName);
    m_ui.m_pInstallProgressLabel->setText(QString::number(iProcess) + "%");
    // Example: at 50% with the bar 648 wide, the frame gets 50 * 642 / 100 = 321 pixels; integer
    // division drops any remainder.
    m_ui.frame->setFixedWidth(iProcess * (m_ui.m_pWidgetProcessBar->width() - 6) / 100);
    m_iProcess = iProcess;
    // Paints at once rather than waiting for the next pass of the event loop.
    repaint();
}

void InstallingPage::StartUnInstall()
{
    // The button is hidden before the worker starts, so it cannot be clicked during the run.
    m_ui.m_pCancelBtn->hide();
    m_thread = new UnInstallThread(this);
    connect(m_thread, &QThread::finished, this, &InstallingPage::signalunInstallFinished);
    m_thread->start(QThread::InheritPriority);
}

bool InstallingPage::IsUnInstalling() const
{
    // False before StartUnInstall, when there is no thread, and false again once the thread has
    // finished.
    return m_thread && !m_thread->isFinished();
}

void InstallingPage::onCancelInstall()
{
    Pavex::CModalTipDialog::ShowModalTipDialog(tr("ConfirmUninstallOemAjtmnj"),
                                               Pavex::CModalTipDialog::ModelConfirm,
                                               Pavex::CModalTipDialog::SizeSmall, this);
    // The signal follows the dialog call whatever that call returns, as its result is not read.
    emit signalCancelInstall();
}

}  // namespace appinstaller
