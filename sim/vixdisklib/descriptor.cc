/*
 * Reads, edits and writes the line-oriented descriptor of a flat disk. Descriptor::Parse keeps the
 * text of each input line in lines_, stores ddb entries in ddb_ with each entry's line holding its
 * index, and remembers which line holds the single extent. Set, SetExtentFile and SetExtentSectors
 * then replace or insert only the lines they own, and Text joins lines_ back together.
 * FormatDescriptor builds a new descriptor in a fixed layout without going through Descriptor.
 */
#include "sim/vixdisklib/descriptor.h"

#include <cinttypes>
#include <cstdio>

#include "sim/vixdisklib/text.h"

namespace zelvane::sim {
namespace {

// Strips one pair of quotes only when both ends have one: "a" gives a, "" gives an empty view, and
// "a without a closing quote is returned unchanged.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Splits off the next blank-separated token.
std::string_view nextToken(std::string_view* rest) {
  *rest = Trim(*rest);
  // The blank that ends the token stays in *rest and is trimmed on the next call. With no blank
  // left, the whole remainder is the token and *rest becomes empty, so later calls return empty
  // tokens.
  size_t end = rest->find_first_of(" \t");
  std::string_view tok = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return tok;
}

// An extent line: ACCESS SECTORS TYPE "FILE" [OFFSET].
bool parseExtent(std::string_view line, Extent* e, std::string* why) {
  // The access token is not checked here, because Parse only calls this for lines whose first word
  // passed isExtentAccess.
  std::string_view rest = line;
  e->access = std::string(nextToken(&rest));
  if (!ParseDecimal(nextToken(&rest), &e->sectors)) {
    *why = "extent size is not a number";
    return false;
  }
  // The cap keeps sectors * 512 within 64 bits, which FlatDisk relies on when it turns sectors
  // into byte positions.
  if (e->sectors > (UINT64_MAX >> 9)) {
    *why = "extent size is too large";
    return false;
  }
  e->type = std::string(nextToken(&rest));
  if (e->type != "VMFS" && e->type != "FLAT") {
    *why = "extent type " + e->type + " is not a flat extent";
    return false;
  }
  rest = Trim(rest);
  if (rest.size() < 2 || rest.front() != '"') {
    *why = "extent file name is not quoted";
    return false;
  }
  size_t close = rest.find('"', 1);
  // The name runs to the first quote after the opening one, so it cannot contain a quote; close ==
  // 1 means an empty name, as in RW 8 VMFS "".
  if (close == std::string_view::npos || close == 1) {
    *why = "extent file name is not quoted";
    return false;
  }
  e->file = std::string(rest.substr(1, close - 1));
  rest = Trim(rest.substr(close + 1));
  e->offset = 0;
  // Anything left after the name must be a single decimal offset, so "0 0" is rejected as a whole.
  e->hasOffset = !rest.empty();
  if (e->hasOffset && !ParseDecimal(rest, &e->offset)) {
    *why = "extent offset is not a number";
    return false;
  }
  // Checks offset + sectors against the same cap without computing the sum, which could wrap; the
  // subtraction cannot underflow because sectors already passed the cap above.
  if (e->offset > (UINT64_MAX >> 9) - e->sectors) {
    *why = "extent offset is too large";
    return false;
  }
  return true;
}

bool isExtentAccess(std::string_view tok) { return tok == "RW" || tok == "RDONLY" || tok == "NOACCESS"; }

}  // namespace

// Clears earlier state first. A failed call leaves lines_ and ddb_ holding whatever was read
// before the bad line.
bool Descriptor::Parse(std::string_view text, std::string* why) {
  lines_.clear();
  ddb_.clear();
  extent_ = Extent{};
  int extents = 0;
  bool sawHeader = false;
  bool sawCreateType = false;
  size_t lineNo = 0;
  while (!text.empty() || lineNo == 0) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A trailing carriage return is dropped from the stored text, so a CRLF file parses but is
    // written back with plain line feeds.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++lineNo;
    Line l{std::string(raw), -1};
    std::string_view t = Trim(raw);
    auto fail = [&](const std::string& what) {
      *why = "line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    // Blank lines may come before the header and are kept. Input made only of blank lines fails on
    // its last line, and the first non-blank line must be exactly the header after trimming.
    if (!sawHeader) {
      if (t.empty()) {
        if (text.empty()) return fail("empty descriptor");
        lines_.push_back(std::move(l));
        continue;
      }
      if (t != "# Disk DescriptorFile") return fail("not a disk descriptor");
      sawHeader = true;
      lines_.push_back(std::move(l));
      continue;
    }
    // After the header, comments and blank lines are kept as they are and carry no meaning.
    if (t.empty() || t.front() == '#') {
      lines_.push_back(std::move(l));
      continue;
    }
    if (t.substr(0, 4) == "ddb.") {
      size_t eq = t.find('=');
      if (eq == std::string_view::npos) return fail("disk database entry without '='");
      // The key is everything between the prefix and the first '=', trimmed, so "ddb. uuid = x"
      // gives uuid; the value is trimmed and then unquoted.
      std::string key(Trim(t.substr(4, eq - 4)));
      if (key.empty()) return fail("disk database entry without a key");
      std::string value(unquote(Trim(t.substr(eq + 1))));
      int idx = -1;
      for (size_t i = 0; i < ddb_.size(); ++i) {
        if (ddb_[i].first == key) idx = static_cast<int>(i);
      }
      // For a repeated key, the value is replaced and the earlier line loses its index. That line
      // stays in the text as a plain line, while Keys lists the key once at its last position and
      // Set rewrites only the last line. Parsing the output again repeats the same shadowing, so
      // the last value still wins.
      if (idx >= 0) {
        ddb_[idx].second = value;  // a later entry wins
        for (auto& prev : lines_) {
          if (prev.ddb == idx) prev.ddb = -1;
        }
      } else {
        idx = static_cast<int>(ddb_.size());
        ddb_.emplace_back(std::move(key), std::move(value));
      }
      l.ddb = idx;
      lines_.push_back(std::move(l));
      continue;
    }
    // A line counts as an extent when its first word is an access mode. Only one is allowed, and
    // its index in lines_ is kept for rewriteExtentLine.
    std::string_view first = t.substr(0, t.find_first_of(" \t"));
    if (isExtentAccess(first)) {
      if (++extents > 1) return fail("more than one extent");
      if (!parseExtent(t, &extent_, why)) return fail(*why);
      extentLine_ = lines_.size();
      lines_.push_back(std::move(l));
      continue;
    }
    size_t eq = t.find('=');
    // Any other line must be key=value with a non-empty key. Only createType is checked, after
    // unquoting, so createType=vmfs and createType="vmfs" both pass.
    if (eq == std::string_view::npos || eq == 0) return fail("unrecognised line");
    std::string_view key = Trim(t.substr(0, eq));
    std::string_view value = unquote(Trim(t.substr(eq + 1)));
    if (key == "createType") {
      if (value != "vmfs" && value != "monolithicFlat") {
        return fail("createType " + std::string(value) + " is not a flat disk");
      }
      sawCreateType = true;
    }
    lines_.push_back(std::move(l));
  }
  if (!sawHeader) {
    *why = "not a disk descriptor";
    return false;
  }
  if (!sawCreateType) {
    *why = "no createType";
    return false;
  }
  // Only a count of 0 can reach this check, since a second extent already fails inside the loop.
  if (extents != 1) {
    *why = "no extent";
    return false;
  }
  return true;
}

// Walks lines_ rather than ddb_ so keys come in file order, including keys that Set inserted in
// the middle; shadowed duplicates have no index and are skipped.
std::vector<std::string> Descriptor::Keys() const {
  std::vector<std::string> keys;
  for (const auto& l : lines_) {
    if (l.ddb >= 0) keys.push_back(ddb_[l.ddb].first);
  }
  return keys;
}

// A linear search is enough because ddb_ holds each key once: Parse and Set both merge repeats
// into one entry.
bool Descriptor::Get(std::string_view key, std::string* value) const {
  for (const auto& [k, v] : ddb_) {
    if (k == key) {
      *value = v;
      return true;
    }
  }
  return false;
}

// The line is always written as ddb.key = "value" with no escaping, so a replaced line loses its
// original spacing or quoting.
void Descriptor::Set(std::string_view key, std::string_view value) {
  std::string line = "ddb." + std::string(key) + " = \"" + std::string(value) + "\"";
  for (size_t i = 0; i < ddb_.size(); ++i) {
    if (ddb_[i].first != key) continue;
    ddb_[i].second = std::string(value);
    for (auto& l : lines_) {
      if (l.ddb == static_cast<int>(i)) l.text = line;
    }
    return;
  }
  // New keys go after the last entry of the disk database (or at the end of the file).
  size_t at = lines_.size();
  // at ends just past the last line that has a ddb index, or at lines_.size() when there is none.
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].ddb >= 0) at = i + 1;
  }
  ddb_.emplace_back(std::string(key), std::string(value));
  lines_.insert(lines_.begin() + static_cast<long>(at), Line{line, static_cast<int>(ddb_.size() - 1)});
  // Inserting shifts every later line by one, so with the extent at index 3 and at == 2,
  // extentLine_ becomes 4.
  if (at <= extentLine_) ++extentLine_;  // a disk database may come before the extent
}

void Descriptor::SetExtentFile(std::string_view file) {
  extent_.file = std::string(file);
  rewriteExtentLine();
}

void Descriptor::SetExtentSectors(uint64_t sectors) {
  extent_.sectors = sectors;
  rewriteExtentLine();
}

// Rebuilds the whole extent line from extent_ in single-spaced form. The offset is written only
// when the parsed line had one, so RW 8 VMFS "x" stays without an offset.
void Descriptor::rewriteExtentLine() {
  char buf[64];
  std::snprintf(buf, sizeof buf, " %" PRIu64 " ", extent_.sectors);
  std::string line = extent_.access + buf + extent_.type + " \"" + extent_.file + "\"";
  if (extent_.hasOffset) line += " " + std::to_string(extent_.offset);
  lines_[extentLine_].text = line;
}

// Every line gets a line feed, including the last one, so text that lacked a final line feed gains
// one.
std::string Descriptor::Text() const {
  std::string out;
  for (const auto& l : lines_) {
    out += l.text;
    out += '\n';
  }
  return out;
}

std::string FormatDescriptor(const DiskIdentity& id, uint64_t capacityBytes, std::string_view flatFileName,
                             uint32_t cid) {
  // For 10 GiB, 10737418240 / 512 = 20971520 sectors, and with 255 heads and 63 sectors per track,
  // 20971520 / 16065 = 1305 cylinders with the remainder dropped. Zero heads or sectors per track
  // give 0 cylinders instead of a division by zero, and the product is taken in 64 bits so it
  // cannot wrap.
  uint64_t sectors = capacityBytes / 512;
  uint64_t perCylinder = static_cast<uint64_t>(id.heads) * id.sectorsPerTrack;
  uint64_t cylinders = perCylinder ? sectors / perCylinder : 0;
  char cidText[16];
  // Writes the low 31 bits in lowercase hex, so both 0x2a and 0x8000002a give 2a.
  std::snprintf(cidText, sizeof cidText, "%x", cid & 0x7fffffffu);
  std::string out;
  out += "# Disk DescriptorFile\n";
  out += "version=1\n";
  out += "encoding=\"UTF-8\"\n";
  out += "CID=" + std::string(cidText) + "\n";
  out += "parentCID=ffffffff\n";
  out += "isNativeSnapshot=\"no\"\n";
  out += "createType=\"vmfs\"\n";
  out += "\n";
  out += "# Extent description\n";
  // The extent always gets offset 0, and the file name is placed between quotes without escaping.
  out += "RW " + std::to_string(sectors) + " VMFS \"" + std::string(flatFileName) + "\" 0\n";
  out += "\n";
  out += "# The Disk Data Base\n";
  out += "#DDB\n";
  out += "\n";
  out += "ddb.adapterType = \"" + id.adapterType + "\"\n";
  out += "ddb.geometry.cylinders = \"" + std::to_string(cylinders) + "\"\n";
  out += "ddb.geometry.heads = \"" + std::to_string(id.heads) + "\"\n";
  out += "ddb.geometry.sectors = \"" + std::to_string(id.sectorsPerTrack) + "\"\n";
  out += "ddb.uuid = \"" + id.uuid + "\"\n";
  out += "ddb.virtualHWVersion = \"" + id.virtualHWVersion + "\"\n";
  // Extra entries follow the six standard ones, in vector order.
  for (const auto& [k, v] : id.extra) out += "ddb." + k + " = \"" + v + "\"\n";
  return out;
}

}  // namespace zelvane::sim
