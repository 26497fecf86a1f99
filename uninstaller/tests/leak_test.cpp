// Under LeakSanitizer, the uninstaller's leak rules let every leak of our own code through, however
// deep in Qt's libraries and platform plugin the code that leaks runs, and where what leaks hangs
// on one of Qt's screens: each leak below is planted in a child run of this test and must be
// reported there.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "planted_faults.h"

namespace appinstaller {
namespace {

// Each leak is written here and dropped at once, so that no allocation is left out.
void* volatile g_block;

class Receiver : public QObject {
    Q_OBJECT
public slots:
    void onQueued()
    {
        g_block = new char[101];
        g_block = nullptr;
    }
    void onTimer()
    {
        g_block = new char[103];
        g_block = nullptr;
        fired = true;
    }

public:
    bool fired = false;
};

// A slot that Qt Core's event loop calls for a queued call.
void InAQueuedSlot()
{
    Receiver receiver;
    QMetaObject::invokeMethod(&receiver, "onQueued", Qt::QueuedConnection);
    QTest::qWait(50);
}

class PaintingWidget : public QWidget {
public:
    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!painted) {
            g_block = new char[107];
            g_block = nullptr;
        }
        painted = true;
    }
};

// An event handler that Qt Widgets calls once the window is shown.
void InAnEventHandler()
{
    PaintingWidget widget;
    widget.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget.painted; }, 10000));
}

// A timer's slot.
void InATimer()
{
    Receiver receiver;
    QTimer::singleShot(0, &receiver, &Receiver::onTimer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.fired; }, 10000));
}

// A block kept as a screen's property, which Qt drops unfreed when the screen goes.
void OnAScreensProperty()
{
    g_block = new char[109];
    QGuiApplication::primaryScreen()->setProperty("planted", QVariant::fromValue(static_cast<void*>(g_block)));
    g_block = nullptr;
}

// A child of a screen that never frees what it holds.
class ScreenChild : public QObject {
public:
    using QObject::QObject;
    char* held = new char[113];
};

void InAScreensChild()
{
    new ScreenChild(QGuiApplication::primaryScreen());
}

// Each names the frame of ours that leaked, as the report names it.
const std::vector<test::PlantedFault> kPlants = {
    {"queued-slot", InAQueuedSlot, {"in onQueued"}},
    {"event-handler", InAnEventHandler, {"in paintEvent"}},
    {"timer", InATimer, {"in onTimer"}},
    {"screen-property", OnAScreensProperty, {"in OnAScreensProperty"}},
    {"screen-child", InAScreensChild, {"in ScreenChild"}},
};

TEST(LeakSanitizer, LeaksOfOurCodeAreReported)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an AddressSanitizer build";
#endif
    test::RunPlantedFaults(kPlants, {"LSAN_OPTIONS", "ERROR: LeakSanitizer: detected memory leaks"});
}

}  // namespace
}  // namespace appinstaller

#include "leak_test.moc"
