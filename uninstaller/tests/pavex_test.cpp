// Pavex: dialog results and texts, button restyling, resource registration and the title drag.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QResource>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "pavex/pavex.h"
#include "test_world.h"
#include "title_window.h"

namespace Pavex {
namespace {

// ASSERT_TRUE ends only this helper when the file cannot be opened; the calling test goes on
// running.
void Write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The five ways DialogResults ends a dialog: its two buttons, the title's close button and two
// keys.
enum class Act { Confirm, Cancel, CloseButton, Escape, Return };

int ExecAnd(CModalTipDialog& dialog, Act act)
{
    // The zero-delay timer queues the action, so it runs inside the event loop that exec() starts
    // below; done directly, it would come before the loop, and exec() would wait with nothing to
    // end it. Using the dialog as the context object drops the action if the dialog goes first.
    QTimer::singleShot(0, &dialog, [&dialog, act] {
        switch (act) {
        case Act::Confirm: QTest::mouseClick(dialog.GetConfirmBtn(), Qt::LeftButton); break;
        case Act::Cancel: QTest::mouseClick(dialog.GetCancelBtn(), Qt::LeftButton); break;
        // The close button is reached by its object name, as the dialog gives no getter for it.
        case Act::CloseButton: dialog.findChild<QPushButton*>("pavexCloseBtn")->click(); break;
        case Act::Escape: QTest::keyClick(&dialog, Qt::Key_Escape); break;
        case Act::Return: QTest::keyClick(&dialog, Qt::Key_Return); break;
        }
    });
    return dialog.exec();
}

TEST(Pavex, DialogResults)
{
    // What exec() should report for each act: Confirm and Return accept, the other three reject.
    // Return accepts because the confirm button is the default, which is checked below.
    const QPair<Act, bool> rows[] = {{Act::Confirm, true},      {Act::Cancel, false}, {Act::CloseButton, false},
                                     {Act::Escape, false},       {Act::Return, true}};
    for (const auto& row : rows) {
        CModalTipDialog dialog;
        dialog.setDialogModel(CModalTipDialog::ModelConfirm);
        dialog.setDialogSize(CModalTipDialog::SizeLarge);
        dialog.SetYesAndNoText("Yes", "No");
        EXPECT_TRUE(dialog.GetConfirmBtn()->isDefault());
        // exec()'s result is reduced to accepted or not; int(row.first) names the failing row, for
        // example 3 for Escape.
        EXPECT_EQ(ExecAnd(dialog, row.first) != 0, row.second) << int(row.first);
        // SizeLarge is expected to give 480 by 240, still true after the dialog has closed.
        EXPECT_EQ(dialog.size(), QSize(480, 240));
        EXPECT_EQ(dialog.GetConfirmBtn()->text(), "Yes");
        EXPECT_EQ(dialog.GetCancelBtn()->text(), "No");
    }
}

TEST(Pavex, ConstStringsReachTheWarning)
{
    // The seven strings map by position to dialog texts; the checks below use the first ("Okay",
    // confirm text), third ("Shut", close tooltip) and sixth ("Careful", warning caption).
    CModalTipDialog::setConstStrings({"Okay", "Nope", "Shut", "Yay", "Oops", "Careful", "Note"});
    QString caption, button, text, closeTip;
    // It starts true, so a false result shows that the callback ran and found the cancel button
    // hidden.
    bool cancelShown = true;
    // ShowMessageWarn blocks until the modal closes, so the callback reads the shown modal into
    // locals and then clicks confirm to end it.
    appinstaller::test::OnNextModal([&](QWidget* modal) {
        caption = modal->windowTitle();
        button = modal->findChild<QPushButton*>("pavexConfirmBtn")->text();
        cancelShown = modal->findChild<QPushButton*>("pavexCancelBtn")->isVisible();
        closeTip = modal->findChild<QPushButton*>("pavexCloseBtn")->toolTip();
        text = modal->findChild<QLabel*>("pavexContentLabel")->text();
        EXPECT_TRUE(modal->grab().save(appinstaller::test::ArtifactDir() + "/pavex-warning.png"));
        modal->findChild<QPushButton*>("pavexConfirmBtn")->click();
    });
    CModalTipDialog::ShowMessageWarn("Watch out", CModalTipDialog::SizeSmall, nullptr);
    // The defaults are restored before the checks, so later tests see the usual strings.
    CModalTipDialog::setConstStrings({"OK", "Cancel", "Close", "Success", "Error", "Warning", "Message"});
    EXPECT_EQ(caption, "Careful");
    EXPECT_EQ(button, "Okay");
    EXPECT_EQ(closeTip, "Shut");
    EXPECT_EQ(text, "Watch out");
    EXPECT_FALSE(cancelShown);
}

TEST(Pavex, ConfirmButtonCanBeRestyled)
{
    CModalTipDialog dialog;
    dialog.setDialogModel(CModalTipDialog::ModelConfirm);
    dialog.GetConfirmBtn()->setStyleSheet("QPushButton {background-color: #19549d;border: 2px solid #19549d;}");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QImage button = dialog.GetConfirmBtn()->grab().toImage();
    // x = 4 lies past the 2-pixel border, so the sample is the background. The row is mid-height,
    // away from any rounded corner.
    EXPECT_EQ(QColor(button.pixel(4, button.height() / 2)), QColor("#19549d"));
    EXPECT_TRUE(dialog.grab().save(appinstaller::test::ArtifactDir() + "/pavex-confirm.png"));
}

TEST(Pavex, InitResourceJoinsTheSheetsOfTheResourceFile)
{
    // A non-empty start shows that the failing call clears the output.
    QString qss = "stale";
    EXPECT_FALSE(InitResource("/nonexistent/guiresource.rcc", qss, false));
    EXPECT_EQ(qss, QString());

    const QString shipped = UNINSTALLER_BUILD_DIR "/rcc/guiresource.rcc";
    ASSERT_TRUE(InitResource(shipped, qss, false));
    EXPECT_TRUE(qss.contains("Pavex--CCommandButton"));
    // Unregistering keeps the shipped sheets out of the next join.
    ASSERT_TRUE(QResource::unregisterResource(shipped));

    QTemporaryDir dir;
    QDir(dir.path()).mkpath("Qss");
    Write(dir.filePath("Qss/b.qss"), "B {}");
    Write(dir.filePath("Qss/a.qss"), "A {}");
    Write(dir.filePath("Qss/notes.txt"), "not a sheet");
    // Both the writes and the .qrc list b before a, yet the expected result is "A {}\nB {}". The
    // sheets are joined in name order with a newline between them, and notes.txt is left out.
    Write(dir.filePath("test.qrc"), "<RCC><qresource prefix=\"/Pavex\"><file>Qss/b.qss</file><file>Qss/a.qss</file>"
                                    "<file>Qss/notes.txt</file></qresource></RCC>");
    const QString rcc = dir.filePath("test.rcc");
    // This needs the rcc tool on PATH. -binary produces a file that can be registered at run time.
    ASSERT_EQ(QProcess::execute("rcc", {"-binary", dir.filePath("test.qrc"), "-o", rcc}), 0);
    ASSERT_TRUE(InitResource(rcc, qss, false));
    EXPECT_EQ(qss, "A {}\nB {}");
    QResource::unregisterResource(rcc);
}

TEST(Pavex, ReadAllKeepsTheListOrder)
{
    QTemporaryDir dir;
    Write(dir.filePath("one.qss"), "one");
    Write(dir.filePath("two.qss"), "two");
    // Here the result follows the given list, not name order. missing.qss is skipped, with no
    // empty line for it, and an empty list gives an empty string. The folder is a prefix, so it
    // keeps its trailing slash.
    EXPECT_EQ(CFile::ReadAll({"two.qss", "missing.qss", "one.qss"}, dir.path() + "/"), "two\none");
    EXPECT_EQ(CFile::ReadAll({}, dir.path() + "/"), QString());
}

TEST(Pavex, TitleDragMovesTheWindow)
{
    test::TitledWindow titled;
    QWidget& window = titled.window;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint start = window.pos();
    const QPoint grip(20, 20);
    test::SendMouse(titled.title, QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
    // The move carries the left button as held, so the title drags the window by the same (50, 30)
    // offset as the pointer.
    test::SendMouse(titled.title, QEvent::MouseMove, grip + QPoint(50, 30), Qt::NoButton, Qt::LeftButton);
    test::SendMouse(titled.title, QEvent::MouseButtonRelease, grip + QPoint(50, 30), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));

    // Moving without a pressed button moves nothing.
    test::SendMouse(titled.title, QEvent::MouseMove, grip + QPoint(80, 80), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));
}

}  // namespace
}  // namespace Pavex
