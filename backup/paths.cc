/*
 * Handles slash-separated paths as text only. cleanPath splits on slashes and rebuilds the
 * shortest form, and joinPath and dirPath hand their result to it. basePath and extPath only scan
 * the last element.
 */
#include "backup/paths.h"

#include <vector>


namespace zelvane {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." kept by a relative path is never cancelled by a later one: "a/../../b" gives
      // "../b", and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path may climb; a rooted one stops at the root
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Empty parts are skipped so none of them adds a slash: joinPath("", "x") is "x", not "/x".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = joinPath(a, b);
  return joinPath(ab, c);
}

std::string dirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  // The slash stays in the substring so "/a" gives "/" rather than ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

std::string basePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string extPath(std::string_view p) {
  // Scans back from the end and stops at a slash: "a.b/c" has no extension, "x.tar.gz" gives
  // ".gz".
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

}  // namespace zelvane
