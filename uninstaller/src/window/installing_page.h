/*
 * Declares the progress page: the widget pointers its form fills in, and the page with its worker
 * thread, its signals and the slots that take the progress and the Cancel click.
 */
#pragma once
// The progress page: status text, percentage and bar while the worker runs the uninstall.
#include <QWidget>

class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace Pavex {
class CSecondCommandButton;
}

namespace appinstaller {

class UpperWidget;
class UnInstallThread;

// setupUi sets every pointer; the widgets are owned through Qt parents and layouts, and the struct
// itself frees none.
struct InstallingUI {
    QGridLayout* gridLayout;
    QWidget* m_pContainerWidget;
    QGridLayout* gridLayout_4;
    UpperWidget* m_pUpperWidget;
    QWidget* m_pBottomWidget;
    QGridLayout* gridLayout_3;
    QVBoxLayout* verticalLayout_2;
    QHBoxLayout* horizontalLayout;
    QLabel* m_pInstallingLabel;
    QLabel* m_pInstallProgressLabel;
    QWidget* m_pWidgetProcessBar;
    QHBoxLayout* horizontalLayout_3;
    QFrame* frame;
    QHBoxLayout* horizontalLayout_2;
    QVBoxLayout* verticalLayout;
    Pavex::CSecondCommandButton* m_pCancelBtn;

    void setupUi(QWidget* page);
};

class InstallingPage : public QWidget {
    Q_OBJECT
public:
    explicit InstallingPage(QWidget* parent = nullptr);
    // Never leaves a running worker behind.
    ~InstallingPage() override;

    void StartUnInstall();
    bool IsUnInstalling() const;
    const InstallingUI& Ui() const { return m_ui; }

signals:
    void signalInstallFinished();
    void signalCancelInstall();
    void signalClose();
    // Relays the worker thread's finished signal, as connected in StartUnInstall; the main window
    // then shows the end page.
    void signalunInstallFinished();

public slots:
    void onCancelInstall();
    void onProcessInfo(int iProcess, QString strProcessName);

private:
    void InitPage();

    InstallingUI m_ui;
    // The last percentage shown, set by onProcessInfo.
    int m_iProcess = 0;
    // Null until StartUnInstall creates the worker.
    UnInstallThread* m_thread = nullptr;
};

}  // namespace appinstaller
