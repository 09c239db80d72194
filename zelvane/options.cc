/*
 * Parses boolean flags from the front of an argument list. Each argument is looked up by its long
 * or short name, and a truth value may follow an equals sign. The first non-option argument or
 * "--" ends the options and leaves the rest for Args(). Rejections and help append the option list
 * to the caller's message string.
 */
#include "zelvane/options.h"

#include "log/format.h"
#include "log/text.h"

namespace zelvane {

// A flag's target is set false when the flag is defined, so it holds false even if the flag is
// never given.
void OptionSet::Flag(bool* target, const char* longName, const char* shortName, const char* help) {
  *target = false;
  options_.push_back({target, longName, shortName, help});
}

// Long and short names are searched together, and the first defined flag with a matching name
// wins.
const OptionSet::option* OptionSet::find(const std::string& name) const {
  for (const auto& o : options_) {
    if (o.longName == name || o.shortName == name) return &o;
  }
  return nullptr;
}

std::string OptionSet::List() const {
  std::string out = "Usage of " + program_ + ":\n";
  size_t width = 0;
  // Long names are padded to the longest one so the help column lines up. With "restore" and
  // "console" both 7 wide, the list reads "  -r, --restore  Restore mode.".
  for (const auto& o : options_) width = std::max(width, o.longName.size());
  for (const auto& o : options_) {
    out += Sprintf("  -%s, --%-*s  %s\n", o.shortName, static_cast<int>(width), o.longName, o.help);
  }
  return out;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args, std::string& err) {
  // rest_ is cleared, so a reused set keeps no arguments from an earlier parse.
  rest_.clear();
  size_t i = 0;
  auto reject = [&](const std::string& msg) {
    err += msg + "\n" + List();
    return Outcome::Rejected;
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // An argument shorter than two characters, including "-" alone, or one not starting with a
    // hyphen, ends the options.
    if (a.size() < 2 || a[0] != '-') break;  // the first argument
    // Only the first one or two hyphens are stripped, so "---c" leaves "-c" as the name and is
    // rejected below.
    size_t hyphens = a[1] == '-' ? 2 : 1;
    if (a == "--") {
      i++;
      break;
    }
    std::string name = a.substr(hyphens);
    // "-=c" yields the name "=c" and is rejected here. "-c=" passes this check but fails below,
    // since an empty value is not a truth value.
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad option syntax: " + a);
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const option* o = find(name);
    if (o == nullptr) {
      // "h" and "help" give help only when no flag has that name.
      if (name == "h" || name == "help") {
        err += List();
        return Outcome::Help;
      }
      return reject("option provided but not defined: -" + name);
    }
    // A flag without "=" sets its target true. A later mention of the same flag overrides an
    // earlier one, so "-r -r=0" leaves it false.
    bool v = true;
    if (hasValue && !parseTruthValue(value, v))
      return reject(Sprintf("invalid truth value %q for option -%s", value, name));
    *o->target = v;
  }
  // i points past "--" when that ended the options, so "--" itself is not left in the rest.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Parsed;
}

}  // namespace zelvane
