// zelvane-faulty: the program as built, with one fault in the controlling task of its job. At
// the step that ZELVANE_FAULT_STEP names ("plan", "close", "copy"), the step throws what
// ZELVANE_FAULT names: "memory" (std::bad_alloc, memory running out) or "thread" (the error of
// a thread that cannot start). Everything else is the zelvane binary's own main.
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "backup/job_steps.h"
#include "zelvane/dispatch.h"
#include "zelvane/driver.h"

namespace {

std::string faultStep, fault;

void throwAtTheStep(const char* step) {
  if (faultStep != step) return;
  if (fault == "thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "thread could not start");
  throw std::bad_alloc();
}

}  // namespace

int main(int argc, char** argv) {
  const char* step = std::getenv("ZELVANE_FAULT_STEP");
  const char* what = std::getenv("ZELVANE_FAULT");
  faultStep = step ? step : "";
  fault = what ? what : "memory";
  zelvane::jobStepHook = throwAtTheStep;
  std::vector<std::string> args(argv, argv + argc);
  return zelvane::driverMain(args, zelvane::engineDispatcher());
}
