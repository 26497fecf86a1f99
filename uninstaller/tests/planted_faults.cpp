#include "planted_faults.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <string>

namespace appinstaller::test {

namespace {

constexpr char kFaultVariable[] = "UNINSTALLER_PLANTED_FAULT";
constexpr int kReportedExit = 66;

}  // namespace

void RunPlantedFaults(const std::vector<PlantedFault>& faults, const SanitizerReport& sanitizer)
{
    if (qEnvironmentVariableIsSet(kFaultVariable)) {
        for (const PlantedFault& fault : faults) {
            if (qEnvironmentVariable(kFaultVariable) == fault.name)
                fault.run();
        }
        return;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    for (const PlantedFault& fault : faults) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kFaultVariable, fault.name);
        env.insert(sanitizer.optionsVariable, "exitcode=" + QString::number(kReportedExit));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {filter});
        ASSERT_TRUE(child.waitForFinished(120000)) << fault.name;
        const std::string err = QString::fromUtf8(child.readAllStandardError()).toStdString();
        EXPECT_EQ(child.exitCode(), kReportedExit) << fault.name << "\n" << err;
        std::vector<const char*> texts = fault.reportNames;
        texts.insert(texts.begin(), sanitizer.heading);
        for (const char* text : texts)
            EXPECT_NE(err.find(text), std::string::npos) << fault.name << ": no " << text << "\n" << err;
    }
}

}  // namespace appinstaller::test
