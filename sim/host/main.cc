// simhost: makes and changes a simulated host for tests and demonstrations.
//
//   simhost create-host HOST.json --user U --password P --thumbprint T --datastore NAME=FOLDER...
//   simhost create-vm HOST.json --vm MOREF --name NAME [--seed N]
//           (--disk "[ds] dir/file.vmdk" --capacity SIZE [--key K] [--pieces N] [--piece-size SIZE]
//            [--area START:LENGTH]...)...
//   simhost change HOST.json --vm MOREF [--disk KEY|PATH]... [--capacity SIZE] [--seed N]
//           [--pieces N] [--piece-size SIZE] [--area START:LENGTH]... [--release START:LENGTH]...
//   simhost snapshot HOST.json --vm MOREF --snapshot MOREF [--name NAME]
//
// Sizes take K, M, G and T (binary). `change` prints "<key> <new change id>" per disk,
// `snapshot` prints "<key> <datastore path>" per snapshot disk.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/host/simhost.h"

namespace {

using namespace zelvane::sim;

int usage(const char* why) {
  std::fprintf(stderr, "simhost: %s\n", why);
  std::fputs(
      "usage:\n"
      "  simhost create-host HOST.json --user U --password P --thumbprint T --datastore NAME=FOLDER...\n"
      "  simhost create-vm HOST.json --vm MOREF --name NAME [--seed N]\n"
      "          (--disk PATH --capacity SIZE [--key K] [--pieces N] [--piece-size SIZE] [--area START:LEN]...)...\n"
      "  simhost change HOST.json --vm MOREF [--disk KEY|PATH]... [--capacity SIZE] [--seed N]\n"
      "          [--pieces N] [--piece-size SIZE] [--area START:LEN]... [--release START:LEN]...\n"
      "  simhost snapshot HOST.json --vm MOREF --snapshot MOREF [--name NAME]\n",
      stderr);
  return 2;
}

bool parseNumber(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(s.c_str(), &end, 10);
  return end && *end == '\0' && s[0] != '-';
}

bool parseArea(const std::string& s, Area* a) {
  size_t colon = s.find(':');
  uint64_t start, length;
  if (colon == std::string::npos || !ParseSize(s.substr(0, colon), &start) ||
      !ParseSize(s.substr(colon + 1), &length)) {
    return false;
  }
  a->start = static_cast<int64_t>(start);
  a->length = static_cast<int64_t>(length);
  return true;
}

// Reads the options that describe data (--pieces, --piece-size, --area, --release) into `data`.
// Returns 1 when `opt` was one of them, 0 when not, -1 on a bad value.
int dataOption(const std::string& opt, const std::string& value, DataSpec* data) {
  if (opt == "--pieces") return parseNumber(value, &data->pieces) ? 1 : -1;
  if (opt == "--piece-size") return ParseSize(value, &data->pieceSize) ? 1 : -1;
  if (opt == "--area" || opt == "--release") {
    Area a;
    if (!parseArea(value, &a)) return -1;
    (opt == "--area" ? data->areas : data->released).push_back(a);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage("a command and a host file are needed");
  std::string cmd = argv[1], hostFile = argv[2];
  std::string user, password, thumbprint, vm, name, snapshot;
  std::vector<std::pair<std::string, std::string>> datastores;
  std::vector<NewDisk> disks;
  std::vector<std::string> which;
  uint64_t seed = 1, capacity = 0;
  DataSpec data;
  for (int i = 3; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage((opt + " needs a value").c_str());
    std::string value = argv[i + 1];
    bool ok = true;
    DataSpec* target = cmd == "create-vm" && !disks.empty() ? &disks.back().data : &data;
    if (opt == "--release" && cmd != "change") return usage("--release belongs to change");
    if (int r = dataOption(opt, value, target); r != 0) {
      ok = r > 0;
    } else if (opt == "--user") {
      user = value;
    } else if (opt == "--password") {
      password = value;
    } else if (opt == "--thumbprint") {
      thumbprint = value;
    } else if (opt == "--datastore") {
      size_t eq = value.find('=');
      ok = eq != std::string::npos && eq > 0;
      if (ok) datastores.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (opt == "--vm") {
      vm = value;
    } else if (opt == "--name") {
      name = value;
    } else if (opt == "--snapshot") {
      snapshot = value;
    } else if (opt == "--seed") {
      ok = parseNumber(value, &seed);
    } else if (opt == "--disk" && cmd == "create-vm") {
      disks.push_back(NewDisk{value, 0, 0, {}});
    } else if (opt == "--disk") {
      which.push_back(value);
    } else if (opt == "--capacity" && cmd == "create-vm") {
      ok = !disks.empty() && ParseSize(value, &disks.back().capacity);
    } else if (opt == "--capacity") {
      ok = ParseSize(value, &capacity);
    } else if (opt == "--key" && !disks.empty()) {
      uint64_t k;
      ok = parseNumber(value, &k);
      disks.back().key = static_cast<int64_t>(k);
    } else {
      return usage(("unknown option " + opt).c_str());
    }
    if (!ok) return usage(("bad value for " + opt + ": " + value).c_str());
  }

  std::string why;
  bool ok = false;
  if (cmd == "create-host") {
    if (user.empty() || datastores.empty()) return usage("create-host needs --user and a --datastore");
    ok = CreateHost(hostFile, user, password, thumbprint, datastores, &why);
  } else if (cmd == "create-vm") {
    if (vm.empty() || disks.empty()) return usage("create-vm needs --vm and a --disk");
    ok = CreateVm(hostFile, vm, name.empty() ? vm : name, disks, seed, &why);
  } else if (cmd == "change") {
    if (vm.empty()) return usage("change needs --vm");
    std::vector<DiskChange> changes;
    ok = ChangeVm(hostFile, vm, which, capacity, data, seed, &changes, &why);
    for (const auto& c : changes) std::printf("%lld %s\n", static_cast<long long>(c.key), c.changeId.c_str());
  } else if (cmd == "snapshot") {
    if (vm.empty() || snapshot.empty()) return usage("snapshot needs --vm and --snapshot");
    std::vector<HostDisk> snapDisks;
    ok = TakeSnapshot(hostFile, vm, snapshot, name, &snapDisks, &why);
    for (const auto& d : snapDisks) std::printf("%lld %s\n", static_cast<long long>(d.key), d.path.c_str());
  } else {
    return usage(("unknown command " + cmd).c_str());
  }
  if (!ok) {
    std::fprintf(stderr, "simhost: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
