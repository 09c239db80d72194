// The program's entry: command line, job file, log folder and file, configuration,
// profiling switch, and dispatch to one job.
//
// Runs once per process, in one thread, and changes the process-wide Logger (outputs, level)
// and closes it before returning.
#pragma once

#include <string>
#include <vector>

#include "zelvane/dispatch.h"

namespace zelvane {

// The usage text, line by line, each line ending in a line feed.
std::string usageText();

// Runs the program for `argv` (program name first) and returns the exit status: 0 success,
// 1 any failure the driver reports, 2 an option the parser rejects, 0 after the help option.
int driverMain(const std::vector<std::string>& argv, const Dispatcher& dispatch);

}  // namespace zelvane
