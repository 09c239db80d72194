#include "log/json.h"

#include <cctype>

namespace zelvane {

error parseJson(std::string_view text, ojson& out) {
  // The parser takes a zero byte for the end of the input and would accept "{}\0junk"; in a
  // document it is never valid.
  if (size_t at = text.find('\0'); at != std::string_view::npos)
    return Errorf("invalid JSON: zero byte at offset %d", at);
  try {
    out = ojson::parse(text.begin(), text.end());
    return nullptr;
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: %s", std::string(e.what()));
  }
}

std::string jsonDump(const ojson& j, int indent, char indentChar) {
  std::string raw = j.dump(indent, indentChar, false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Outside strings JSON has none of these characters, so replacing them everywhere only
    // touches string contents.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

error readObject(const ojson& j, const std::vector<JsonField>& fields) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return json_detail::typeError(j, "object");
  for (const auto& [key, value] : j.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (equalFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (error e = match->read(value)) return Errorf("%s: %s", key, e.Error());
  }
  return nullptr;
}

namespace json_detail {
error typeError(const ojson& v, const char* want) {
  std::string got = v.is_number_float() ? "number " + v.dump() : std::string(v.type_name());
  if (v.is_number_integer() || v.is_number_unsigned()) got = "number " + v.dump();
  return Errorf("cannot unmarshal %s into %s", got, want);
}
}  // namespace json_detail

}  // namespace zelvane
