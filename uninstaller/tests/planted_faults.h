#pragma once
// Cases run in child runs of a sanitizer test: faults planted there, each of which the sanitizer
// must report, and sound cases it must keep quiet.
#include <vector>

namespace appinstaller::test {

struct PlantedFault {
    const char* name;
    void (*run)();
    std::vector<const char*> reportNames;  // what the report names: the frame of ours, Qt's path
};

struct QuietCase {
    const char* name;
    void (*run)();
};

// The sanitizer's report of the faults and how its run ends.
struct SanitizerReport {
    const char* optionsVariable;  // ASAN_OPTIONS, TSAN_OPTIONS and the like
    const char* heading;          // the line that opens a report
};

// In a child run, runs the fault it was started for; else runs the running test again for each
// fault, in a child of its own, and expects the child to report it and to end with the status the
// sanitizer was given for a report.
void RunPlantedFaults(const std::vector<PlantedFault>& faults, const SanitizerReport& sanitizer);

// The same for sound cases: each child must end with success and no report.
void RunQuietCases(const std::vector<QuietCase>& cases, const SanitizerReport& sanitizer);

}  // namespace appinstaller::test
