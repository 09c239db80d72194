// Any text: the descriptor reader either refuses it or reads a descriptor that writes back
// to text it reads again the same way, also after a change.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/vixdisklib/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelvane::sim::Descriptor;
  std::string text(reinterpret_cast<const char*>(data), size);
  Descriptor d;
  std::string why;
  if (!d.Parse(text, &why)) return 0;
  Descriptor again;
  if (!again.Parse(d.Text(), &why) || again.Keys() != d.Keys() || again.CapacitySectors() != d.CapacitySectors() ||
      again.extent().file != d.extent().file || again.extent().offset != d.extent().offset) {
    std::abort();
  }
  d.Set("uuid", "60 00 c2 9a");
  d.SetExtentFile("renamed-flat.vmdk");
  std::string v;
  if (!again.Parse(d.Text(), &why) || !again.Get("uuid", &v) || v != "60 00 c2 9a" ||
      again.extent().file != "renamed-flat.vmdk") {
    std::abort();
  }
  return 0;
}
