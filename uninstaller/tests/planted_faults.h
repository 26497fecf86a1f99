#pragma once
// Faults planted in child runs of a sanitizer test, each of which the sanitizer must report there.
#include <vector>

namespace appinstaller::test {

struct PlantedFault {
    const char* name;
    void (*run)();
    std::vector<const char*> reportNames;  // what the report names: the frame of ours, Qt's path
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

}  // namespace appinstaller::test
