/*
 * Hands the process arguments, program name first, to the driver together with the engine's
 * dispatcher, and exits with the driver's status.
 */
#include <string>
#include <vector>

#include "zelvane/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zelvane::driverMain(args, zelvane::engineDispatcher());
}
