// Under ThreadSanitizer, the uninstaller's suppressions and report filter still let a race on our
// own data through when the other side of it is a libc call Qt Core makes.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>

namespace appinstaller {
namespace {

constexpr char kPlantVariable[] = "UNINSTALLER_PLANT_RACE";

void WaitFor(const std::atomic<int>& stage, int value)
{
    // Relaxed on purpose: the hand-over must stay invisible to the race detector.
    while (stage.load(std::memory_order_relaxed) != value)
        sched_yield();
}

// A worker fills a buffer while this thread hands it to QByteArray, which copies it inside Qt Core;
// with qtFirst the copy comes first and the worker writes after it.
void WriteWhileQtCopies(bool qtFirst)
{
    std::vector<char> buffer(256);
    std::atomic<int> stage{0};
    std::thread worker([&] {
        if (qtFirst)
            WaitFor(stage, 1);
        for (char& c : buffer)
            c = 'w';
        stage.store(qtFirst ? 2 : 1, std::memory_order_relaxed);
        WaitFor(stage, 2);
    });
    if (!qtFirst)
        WaitFor(stage, 1);
    const QByteArray copy(buffer.data(), static_cast<int>(buffer.size()));
    stage.store(qtFirst ? 1 : 2, std::memory_order_relaxed);
    WaitFor(stage, 2);
    worker.join();
    EXPECT_EQ(copy.size(), 256);
}

TEST(ThreadSanitizer, RaceOnDataHandedToQtCoreIsReported)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a ThreadSanitizer build";
#endif
    if (qEnvironmentVariableIsSet(kPlantVariable)) {
        WriteWhileQtCopies(qEnvironmentVariable(kPlantVariable) == "qt-first");
        return;
    }
    for (const char* order : {"writer-first", "qt-first"}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kPlantVariable, order);
        env.insert("TSAN_OPTIONS", "exitcode=66");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=ThreadSanitizer.RaceOnDataHandedToQtCoreIsReported"});
        ASSERT_TRUE(child.waitForFinished(120000)) << order;
        const std::string err = QString::fromUtf8(child.readAllStandardError()).toStdString();
        EXPECT_EQ(child.exitCode(), 66) << order << "\n" << err;
        for (const char* text : {"WARNING: ThreadSanitizer: data race", "QByteArray::QByteArray", "WriteWhileQtCopies"})
            EXPECT_NE(err.find(text), std::string::npos) << order << ": no " << text << "\n" << err;
    }
}

}  // namespace
}  // namespace appinstaller
