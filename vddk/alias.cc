#include "vddk/alias.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace zelvane::vddk {
namespace {

// The live aliases. An alias leaves it in its destructor, under the lock, so a line being
// rewritten never meets an alias that is going. Never destroyed: the library's threads may
// rewrite a line while the process ends.
std::mutex& registryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<DiskAlias*>& registry() {  // GUARDED_BY(registryMu())
  static auto* r = new std::vector<DiskAlias*>;
  return *r;
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Whether `name` stands at `at` in `text` as a whole: a name ending in a digit is not the start
// of a longer number ("/proc/self/fd/7" in "/proc/self/fd/71").
bool namedAt(std::string_view text, size_t at, const std::string& name) {
  if (text.compare(at, name.size(), name) != 0) return false;
  const size_t end = at + name.size();
  return end == text.size() || !isDigit(name.back()) || !isDigit(text[end]);
}

}  // namespace

DiskAlias::DiskAlias(Names names, std::shared_ptr<void> keep)
    : path_(names.front().first), shownPath_(names.front().second), names_(std::move(names)), keep_(std::move(keep)) {
  std::stable_sort(names_.begin(), names_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::shared_ptr<DiskAlias> DiskAlias::Register(Names names, std::shared_ptr<void> keep) {
  std::shared_ptr<DiskAlias> alias(new DiskAlias(std::move(names), std::move(keep)));
  std::lock_guard<std::mutex> l(registryMu());
  registry().push_back(alias.get());
  return alias;
}

DiskAlias::~DiskAlias() {
  std::lock_guard<std::mutex> l(registryMu());
  auto& r = registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

std::string DiskAlias::show(std::string_view text) const {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto hit = std::find_if(names_.begin(), names_.end(), [&](const auto& n) { return namedAt(text, i, n.first); });
    if (hit != names_.end()) {
      out += hit->second;
      i += hit->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::shared_ptr<DiskAlias> aliasOfPath(const std::string& path) {
  std::lock_guard<std::mutex> l(registryMu());
  for (DiskAlias* a : registry()) {
    // An alias whose last owner let it go is leaving: it is no longer there.
    if (a->path() == path) return a->weak_from_this().lock();
  }
  return nullptr;
}

std::string showNames(std::string_view text) {
  std::lock_guard<std::mutex> l(registryMu());
  std::string out(text);
  for (const DiskAlias* a : registry()) out = a->show(out);
  return out;
}

}  // namespace zelvane::vddk
