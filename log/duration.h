// The compact text of a duration that log lines show for measured times: hours, minutes and
// seconds with a decimal fraction ("1h0m0s", "1m2.5s", "3.2s"), or ms, µs or ns below one
// second ("250ms", "1.5µs"); "0s" for zero.
#pragma once

#include <chrono>
#include <string>

namespace zelvane {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace zelvane
