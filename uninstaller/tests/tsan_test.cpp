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

// A worker fills a buffer while this thread hands it to QByteArray, which copies it inside Qt Core.
void WriteWhileQtCopies()
{
    std::vector<char> buffer(256);
    std::atomic<int> stage{0};
    std::thread worker([&] {
        for (char& c : buffer)
            c = 'w';
        stage.store(1, std::memory_order_relaxed);
        WaitFor(stage, 2);
    });
    WaitFor(stage, 1);
    const QByteArray copy(buffer.data(), static_cast<int>(buffer.size()));
    stage.store(2, std::memory_order_relaxed);
    worker.join();
    EXPECT_EQ(copy.size(), 256);
}

TEST(ThreadSanitizer, RaceOnDataHandedToQtCoreIsReported)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a ThreadSanitizer build";
#endif
    if (qEnvironmentVariableIsSet(kPlantVariable)) {
        WriteWhileQtCopies();
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kPlantVariable, "1");
    env.insert("TSAN_OPTIONS", "exitcode=66");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ThreadSanitizer.RaceOnDataHandedToQtCoreIsReported"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString err = QString::fromUtf8(child.readAllStandardError());
    EXPECT_EQ(child.exitCode(), 66) << err.toStdString();
    EXPECT_TRUE(err.contains("WARNING: ThreadSanitizer: data race")) << err.toStdString();
    EXPECT_TRUE(err.contains("QByteArray::QByteArray")) << err.toStdString();
    EXPECT_TRUE(err.contains("WriteWhileQtCopies")) << err.toStdString();
}

}  // namespace
}  // namespace appinstaller
