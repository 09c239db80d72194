/*
 * Reads, writes and normalizes the JSON change log kept beside a simulated disk descriptor.
 * LoadChangeLog and SaveChangeLog convert between that file and a ChangeLog, and MergeAreas turns
 * raw written areas into the sorted, disjoint list an epoch stores.
 */
#include "sim/host/changelog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/vixdisklib/host.h"

namespace zelvane::sim {

std::string ChangeLogPath(const std::string& descriptorPath) {
  std::string base = descriptorPath;
  size_t slash = base.rfind('/');
  size_t dot = base.rfind('.');
  // The extension is cut only when the last dot follows the last slash, so "d.v/file" becomes
  // "d.v/file.changelog.json" and keeps its folder name whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return base + ".changelog.json";
}

bool LoadChangeLog(const std::string& file, ChangeLog* out, std::string* why) {
  std::string text;
  if (!ReadSmallFile(file, 64 << 20, &text)) {
    *why = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  // Parsing with exceptions off turns bad JSON into a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("epochs") || !j["epochs"].is_array()) {
    *why = file + " is not a change log";
    return false;
  }
  // Any epochs already in out are replaced, not appended to.
  out->epochs.clear();
  for (const auto& e : j["epochs"]) {
    Epoch ep;
    if (!e.is_object() || !e.contains("changeId") || !e["changeId"].is_string()) {
      *why = file + ": an epoch without a change id";
      return false;
    }
    ep.changeId = e["changeId"].get<std::string>();
    // A missing or non-array areas field gives an epoch with no areas rather than an error.
    if (e.contains("areas") && e["areas"].is_array()) {
      for (const auto& a : e["areas"]) {
        if (!a.is_object() || !a.contains("start") || !a.contains("length") || !a["start"].is_number_integer() ||
            !a["length"].is_number_integer()) {
          *why = file + ": a malformed area";
          return false;
        }
        ep.areas.push_back({a["start"].get<int64_t>(), a["length"].get<int64_t>()});
      }
    }
    out->epochs.push_back(std::move(ep));
  }
  return true;
}

bool SaveChangeLog(const std::string& file, const ChangeLog& log, std::string* why) {
  // ordered_json keeps insertion order, so the file lists changeId before areas and start before
  // length.
  nlohmann::ordered_json epochs = nlohmann::ordered_json::array();
  for (const auto& e : log.epochs) {
    nlohmann::ordered_json areas = nlohmann::ordered_json::array();
    for (const auto& a : e.areas) areas.push_back({{"start", a.start}, {"length", a.length}});
    epochs.push_back({{"changeId", e.changeId}, {"areas", areas}});
  }
  nlohmann::ordered_json j = {{"epochs", epochs}};
  return WriteFileAtomic(file, j.dump() + "\n", 0644, why);
}

std::vector<Area> MergeAreas(std::vector<Area> areas) {
  std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.start < b.start; });
  std::vector<Area> out;
  for (const auto& a : areas) {
    if (a.length <= 0) continue;
    if (!out.empty() && a.start <= out.back().start + out.back().length) {
      int64_t end = std::max(out.back().start + out.back().length, a.start + a.length);
      out.back().length = end - out.back().start;
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace zelvane::sim
