// Under ThreadSanitizer, the uninstaller's suppressions and report filter let every race of our own
// code through, whatever Qt Core did unseen on the other side of it: each race below is planted in a
// child run of this test and must be reported there.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QString>

namespace appinstaller {
namespace {

constexpr char kPlantVariable[] = "UNINSTALLER_PLANT_RACE";

// Hands over between two threads unseen by the race detector.
class Handover {
public:
    void Pass(int stage) { m_stage.store(stage, std::memory_order_relaxed); }
    void WaitFor(int stage) const
    {
        while (m_stage.load(std::memory_order_relaxed) != stage)
            sched_yield();
    }

private:
    std::atomic<int> m_stage{0};
};

// A worker fills a buffer while this thread hands it to QByteArray, which copies it inside Qt Core;
// with qtFirst the copy comes first and the worker writes after it.
void WriteWhileQtCopies(bool qtFirst)
{
    std::vector<char> buffer(256);
    Handover handover;
    std::thread worker([&] {
        if (qtFirst)
            handover.WaitFor(1);
        for (char& c : buffer)
            c = 'w';
        handover.Pass(qtFirst ? 2 : 1);
        handover.WaitFor(2);
    });
    if (!qtFirst)
        handover.WaitFor(1);
    const QByteArray copy(buffer.data(), static_cast<int>(buffer.size()));
    handover.Pass(qtFirst ? 1 : 2);
    handover.WaitFor(2);
    worker.join();
    EXPECT_EQ(copy.size(), 256);
}

// A worker assigns a text it made to a shared one through Qt Core's out-of-line operator=; this
// thread then reads the shared text with read, without a lock. Out of line and never specialised
// for its reader, so that a report names the plant that called it even where the racing read lies
// inside Qt Core, below every frame of ours.
__attribute__((noipa)) int ReadAfterWorkerAssigns(int (*read)(const QString&))
{
    QString shared = QString::number(1);
    Handover handover;
    std::thread worker([&] {
        const QString text = QString::fromLatin1("assigned on the worker thread");
        shared = text;
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    const int size = read(shared);
    handover.Pass(2);
    worker.join();
    return size;
}

void AssignWhileReadingSize()
{
    EXPECT_GT(ReadAfterWorkerAssigns([](const QString& text) { return text.size(); }), 0);
}

// Both sides are Qt Core's: the allocation behind the worker's text and mid()'s copy of it.
void AssignWhileTakingMid()
{
    EXPECT_GT(ReadAfterWorkerAssigns([](const QString& text) { return text.mid(1).size(); }), 0);
}

// A worker appends to a shared text; this thread then copies it without a lock.
void AppendWhileCopying()
{
    QString shared = QString::number(2);
    Handover handover;
    std::thread worker([&] {
        shared.append(QLatin1String(", and more appended on the worker thread"));
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    const QString copy = shared;
    handover.Pass(2);
    worker.join();
    EXPECT_GT(copy.size(), 1);
}

QString g_text;

class SlotReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onText(int extra) { seen = g_text.size() + extra; }
};

// A worker sets a shared text, then reaches a slot on this thread through a queued call; the slot
// reads the text without a lock. The call is delivered here directly: an event loop would read the
// wake-up descriptor first, which TSan takes as an ordering.
void SlotReadsWhatAWorkerWrote()
{
    SlotReader reader;
    Handover handover;
    std::thread worker([&] {
        const QString text = QString::fromLatin1("written on the worker thread");
        g_text = text;
        QMetaObject::invokeMethod(&reader, "onText", Qt::QueuedConnection, Q_ARG(int, 1));
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    QCoreApplication::sendPostedEvents(&reader);
    handover.Pass(2);
    worker.join();
    EXPECT_GT(reader.seen, 1);
}

struct Plant {
    const char* name;
    void (*run)();
    const char* frame;  // a frame of our code the report names
};

const Plant kPlants[] = {
    {"write-while-qt-copies", [] { WriteWhileQtCopies(false); }, "WriteWhileQtCopies"},
    {"qt-copies-while-write", [] { WriteWhileQtCopies(true); }, "WriteWhileQtCopies"},
    {"assign-while-reading-size", AssignWhileReadingSize, "AssignWhileReadingSize"},
    {"append-while-copying", AppendWhileCopying, "AppendWhileCopying"},
    {"assign-while-taking-mid", AssignWhileTakingMid, "AssignWhileTakingMid"},
    {"slot-reads-what-a-worker-wrote", SlotReadsWhatAWorkerWrote, "onText"},
};

TEST(ThreadSanitizer, RacesOfOurCodeAreReported)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a ThreadSanitizer build";
#endif
    if (qEnvironmentVariableIsSet(kPlantVariable)) {
        for (const Plant& plant : kPlants) {
            if (qEnvironmentVariable(kPlantVariable) == plant.name)
                plant.run();
        }
        return;
    }
    for (const Plant& plant : kPlants) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kPlantVariable, plant.name);
        env.insert("TSAN_OPTIONS", "exitcode=66");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ThreadSanitizer.RacesOfOurCodeAreReported"});
        ASSERT_TRUE(child.waitForFinished(120000)) << plant.name;
        const std::string err = QString::fromUtf8(child.readAllStandardError()).toStdString();
        EXPECT_EQ(child.exitCode(), 66) << plant.name << "\n" << err;
        for (const char* text : {"WARNING: ThreadSanitizer: data race", plant.frame})
            EXPECT_NE(err.find(text), std::string::npos) << plant.name << ": no " << text << "\n" << err;
    }
}

}  // namespace
}  // namespace appinstaller

#include "tsan_test.moc"
