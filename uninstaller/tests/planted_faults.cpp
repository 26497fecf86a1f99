/*
 * Runs each sanitizer case in a child process by starting this test binary again, filtered to the
 * current test, with an environment variable naming the case. Inside that child, RanInChild runs
 * the named case and stops the parent logic from repeating. The parent sets the sanitizer's exit
 * code to 66, so a report ends the child with 66. It then expects planted faults to end that way
 * and their stderr to contain the heading and each report name; quiet cases must exit 0 with no
 * heading. Both entry points must be called from inside a running gtest test, since RunChild reads
 * the current test's name.
 */
#include "planted_faults.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <string>

namespace appinstaller::test {

namespace {

constexpr char kCaseVariable[] = "UNINSTALLER_SANITIZER_CASE";
constexpr int kReportedExit = 66;

// In a child run, runs the case it was started for and says so.
template <typename Case>
bool RanInChild(const std::vector<Case>& cases)
{
    // In the parent the variable is absent, so the caller goes on to start children.
    if (!qEnvironmentVariableIsSet(kCaseVariable))
        return false;
    // A name that matches no case runs nothing, yet still counts as a child run.
    for (const Case& one : cases) {
        if (qEnvironmentVariable(kCaseVariable) == one.name)
            one.run();
    }
    return true;
}

struct ChildRun {
    int exitCode = -1;
    std::string err;
};

// Runs the running test again, in a child of its own, for one case.
ChildRun RunChild(const char* name, const SanitizerReport& sanitizer)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // For example, "--gtest_filter=Suite.Name" runs only this one test in the child.
    const QString filter = QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kCaseVariable, name);
    // insert replaces any options the variable already had.
    env.insert(sanitizer.optionsVariable, "exitcode=" + QString::number(kReportedExit));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {filter});
    ChildRun run;
    // The wait is capped at 120000 ms, two minutes.
    EXPECT_TRUE(child.waitForFinished(120000)) << name;
    // A crash counts as -1, so it matches neither 66 nor 0.
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.err = QString::fromUtf8(child.readAllStandardError()).toStdString();
    return run;
}

}  // namespace

void RunPlantedFaults(const std::vector<PlantedFault>& faults, const SanitizerReport& sanitizer)
{
    if (RanInChild(faults))
        return;
    for (const PlantedFault& fault : faults) {
        const ChildRun run = RunChild(fault.name, sanitizer);
        EXPECT_EQ(run.exitCode, kReportedExit) << fault.name << "\n" << run.err;
        std::vector<const char*> texts = fault.reportNames;
        // The heading is checked first, together with the names the fault's report must hold.
        texts.insert(texts.begin(), sanitizer.heading);
        for (const char* text : texts)
            EXPECT_NE(run.err.find(text), std::string::npos) << fault.name << ": no " << text << "\n" << run.err;
    }
}

void RunQuietCases(const std::vector<QuietCase>& cases, const SanitizerReport& sanitizer)
{
    if (RanInChild(cases))
        return;
    for (const QuietCase& sound : cases) {
        const ChildRun run = RunChild(sound.name, sanitizer);
        EXPECT_EQ(run.exitCode, 0) << sound.name << "\n" << run.err;
        EXPECT_EQ(run.err.find(sanitizer.heading), std::string::npos) << sound.name << "\n" << run.err;
    }
}

}  // namespace appinstaller::test
