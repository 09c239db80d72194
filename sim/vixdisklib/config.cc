/*
 * Turns the configuration text into a SimConfig. ParseConfig walks the text line by line, keeps
 * only "key = value" lines whose key starts with "sim.", and hands list and switch values to the
 * helpers below. splitList cuts comma lists for sector faults and metadata keys; parseFaults and
 * parseLogRule build SectorFault and LogRule entries, and parseBool reads switches. The first
 * unknown sim key or bad value stops the parse with a line-numbered reason, and no later line is
 * read.
 */
#include "sim/vixdisklib/config.h"

#include <cerrno>
#include <cstdlib>

#include "sim/vixdisklib/text.h"

namespace zelvane::sim {
namespace {

// Splits on commas, trims each piece and drops empty ones, so "100, ,2048:once" gives "100" and
// "2048:once".
std::vector<std::string_view> splitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    size_t c = v.find(',');
    std::string_view item = Trim(v.substr(0, c));
    if (!item.empty()) out.push_back(item);
    v.remove_prefix(c == std::string_view::npos ? v.size() : c + 1);
  }
  return out;
}

// Only these six lowercase words are accepted. On anything else *out is left as it was, and the
// caller reports a bad value.
bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "true" || s == "yes") {
    *out = true;
  } else if (s == "0" || s == "false" || s == "no") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// "100, 2048:once"
bool parseFaults(std::string_view v, std::vector<SectorFault>* out) {
  // Cleared first, so a repeated sim.readError or sim.writeError replaces the earlier list rather
  // than adding to it.
  out->clear();
  for (std::string_view item : splitList(v)) {
    SectorFault f;
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      // Text after a colon must be "once" or "always", and "always" is the default. "2048:once"
      // fires once; "2048" fires on every hit.
      std::string_view mode = Trim(item.substr(colon + 1));
      if (mode == "once") {
        f.once = true;
      } else if (mode != "always") {
        return false;
      }
      item = Trim(item.substr(0, colon));
    }
    // The trimmed sector part goes to ParseDecimal, and a failure rejects the whole value.
    if (!ParseDecimal(item, &f.sector)) return false;
    out->push_back(f);
  }
  return true;
}

// "open warning Some text with blanks"
bool parseLogRule(std::string_view v, LogRule* out) {
  size_t sp = v.find_first_of(" \t");
  // A rule needs at least an event and a level, so "open" alone fails. An unknown event name is
  // rejected just like a bad level.
  if (sp == std::string_view::npos) return false;
  out->event = std::string(v.substr(0, sp));
  static const char* const events[] = {"init", "connect", "disconnect", "open", "close",
                                       "read", "write", "query", "metadata"};
  bool known = false;
  for (const char* e : events) known = known || out->event == e;
  if (!known) return false;
  v = Trim(v.substr(sp));
  sp = v.find_first_of(" \t");
  std::string_view level = v.substr(0, sp);
  if (level == "info") {
    out->level = 1;
  } else if (level == "warning") {
    out->level = 2;
  } else if (level == "panic") {
    out->level = 3;
  } else {
    return false;
  }
  // The text is optional, so "open info" gives an empty line. Blanks inside the text are kept.
  out->text = sp == std::string_view::npos ? "" : std::string(Trim(v.substr(sp)));
  return true;
}

}  // namespace

bool ParseConfig(std::string_view text, SimConfig* out, std::string* why) {
  *out = SimConfig{};
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Every line is counted, blank and comment lines too, so the number in *why matches the file.
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;  // not ours to judge
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // sim.log adds a rule each time it appears, while every other sim key replaces its earlier
    // value.
    if (key.substr(0, 4) != "sim.") continue;
    bool ok = true;
    if (key == "sim.host") {
      out->hostFile = std::string(value);
    } else if (key == "sim.transportModes") {
      out->transportModes = std::string(value);
    } else if (key == "sim.faultPath") {
      out->faultPath = std::string(value);
    } else if (key == "sim.readError") {
      ok = parseFaults(value, &out->readFaults);
    } else if (key == "sim.writeError") {
      ok = parseFaults(value, &out->writeFaults);
    } else if (key == "sim.openDelay") {
      std::string v(value);
      char* end = nullptr;
      errno = 0;
      out->openDelaySec = std::strtod(v.c_str(), &end);
      // The whole value must be a number from 0 up to, but not including, 1e6. "2.5" passes, "2s"
      // fails at the s, and "nan" fails the >= 0 test.
      ok = !v.empty() && errno == 0 && end && *end == '\0' && out->openDelaySec >= 0 && out->openDelaySec < 1e6;
    } else if (key == "sim.openHoldFile") {
      out->openHoldFile = std::string(value);
    } else if (key == "sim.writeHoldFile") {
      out->writeHoldFile = std::string(value);
    } else if (key == "sim.modeHoldFile") {
      out->modeHoldFile = std::string(value);
    } else if (key == "sim.openNoHandle") {
      ok = parseBool(value, &out->openNoHandle);
    } else if (key == "sim.closeError") {
      ok = parseBool(value, &out->closeError);
    } else if (key == "sim.queryError") {
      ok = parseBool(value, &out->queryError);
    } else if (key == "sim.prepareForAccessError") {
      ok = ParseDecimal(value, &out->prepareError);
    } else if (key == "sim.unreadableKeys") {
      out->unreadableKeys.clear();
      for (std::string_view k : splitList(value)) out->unreadableKeys.emplace_back(k);
    } else if (key == "sim.log") {
      LogRule r;
      ok = parseLogRule(value, &r);
      if (ok) out->logRules.push_back(std::move(r));
    } else {
      *why = "line " + std::to_string(lineNo) + ": unknown key " + std::string(key);
      return false;
    }
    if (!ok) {
      *why = "line " + std::to_string(lineNo) + ": bad value for " + std::string(key);
      return false;
    }
  }
  return true;
}

}  // namespace zelvane::sim
