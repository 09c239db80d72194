#include "log/json.h"

#include "log/text.h"

namespace zelvane {

namespace {

// `text` with every byte inside a string that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement per byte. Outside strings nothing changes: a byte above
// 0x7f there is a syntax error either way.
std::string replaceInvalidUtf8InStrings(std::string_view text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      ++i;
    } else if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      // The escaped character is copied with it, so an escaped quote does not end the string.
      size_t n = i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80 ? 2 : 1;
      out.append(text.substr(i, n));
      i += n;
    } else if (size_t n = utf8SequenceAt(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Builds the document from the parser's events. Unlike the library's own builder, a member
// whose key comes again is moved to the end with the later value, so reading the members in
// order applies them in the order of the text: the later one wins, also over a member that
// names the same field in another letter case in between.
class documentBuilder {
 public:
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ojson::number_integer_t v) { return put(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return put(v); }
  bool number_float(ojson::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(ojson::binary_t& v) { return put(ojson::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(ojson::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(ojson::array()); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  ojson& document() { return root_; }
  const std::string& errorText() const { return error_; }

 private:
  // Places `v` where the parser stands and returns it. The containers on the stack are not
  // changed while a value inside them is open, so the pointers stay valid.
  ojson& place(ojson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    ojson& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    top.erase(key_);
    ojson& slot = top[key_];
    slot = std::move(v);
    return slot;
  }
  bool put(ojson v) {
    place(std::move(v));
    return true;
  }
  bool open(ojson v) {
    open_.push_back(&place(std::move(v)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  ojson root_;
  std::vector<ojson*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

error parseJson(std::string_view text, ojson& out) {
  // The parser takes a zero byte for the end of the input and would accept "{}\0junk"; in a
  // document it is never valid.
  if (size_t at = text.find('\0'); at != std::string_view::npos)
    return Errorf("invalid JSON: zero byte at offset %d", at);
  // A string in another encoding (a name in Latin-1) is read with U+FFFD in place of each
  // byte that is not UTF-8, rather than making the whole document invalid.
  std::string valid = replaceInvalidUtf8InStrings(text);
  documentBuilder builder;
  bool ok = false;
  try {
    ok = ojson::sax_parse(valid.begin(), valid.end(), &builder);
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: %s", std::string(e.what()));
  }
  if (!ok) return Errorf("invalid JSON: %s", builder.errorText());
  out = std::move(builder.document());
  return nullptr;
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
