#pragma once
// Sanitizer builds: what the sanitizers find in child programs is written to files in one folder of the test
// program instead of to the children's stderr (a detached service's output is read by nobody), and every report
// still there when the program's tests end fails the run. Other builds: nothing happens.

#include <string>
#include <vector>

namespace Vexil::test {

bool sanitizerBuild();

// How many times slower the programs of this build run than those of a plain one: a test's bound on the program's
// own speed is multiplied by it, as the build multiplies the tests' time-outs (1 in a plain build, 3 under the address
// sanitizer, 4 under the thread sanitizer).
int sanitizerSlowdown();

// Called once by main before any test runs: points the children's sanitizer options at the folder and registers
// the final check.
void collectChildSanitizerReports();

// The reports the children wrote so far, taken out of the folder (for a test that provokes one on purpose).
std::vector<std::string> takeSanitizerReports();

}  // namespace Vexil::test
