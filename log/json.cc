#include "log/json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------------------------
// Reading

jsonReader::jsonReader(std::string_view text) : text_(text) { skipByteOrderMark(); }

jsonReader::jsonReader(jsonSource source) : source_(std::move(source)) { skipByteOrderMark(); }

void jsonReader::skipByteOrderMark() {
  // A byte-order mark may stand before the document.
  if (have(3) && text_.substr(at_, 3) == "\xEF\xBB\xBF") at_ += 3;
}

bool jsonReader::refill(size_t n) {
  if (!source_ || ended_) return false;
  // What was read is let go, but for the number being read (its text is handed out whole).
  const size_t keep = std::min(at_, mark_);
  buf_.erase(0, keep);
  base_ += keep;
  at_ -= keep;
  if (mark_ != kNoMark) mark_ -= keep;
  while (buf_.size() - at_ < n && !ended_) {
    const size_t old = buf_.size();
    buf_.resize(old + kChunkBytes);
    size_t got = 0;
    error e = source_(buf_.data() + old, kChunkBytes, got);
    buf_.resize(old + (e ? 0 : std::min(got, kChunkBytes)));
    if (e) {
      sourceErr_ = e;
      ended_ = true;
    } else if (got == 0) {
      ended_ = true;
    } else if (const void* zero = std::memchr(buf_.data() + old, '\0', buf_.size() - old)) {
      // The parser would take a zero byte for the end of a string; in a document it is never
      // valid, and nothing after it is read.
      sourceErr_ = Errorf("invalid JSON: zero byte at offset %d",
                          base_ + static_cast<size_t>(static_cast<const char*>(zero) - buf_.data()));
      ended_ = true;
    }
  }
  text_ = buf_;
  return buf_.size() - at_ >= n;
}

error jsonReader::syntax(const char* what) {
  // Nothing more is read once the document is known to be invalid.
  text_ = std::string_view();
  at_ = 0;
  ended_ = true;
  return Errorf("invalid JSON: %s", std::string(what));
}

void jsonReader::skipSpace() {
  while (have(1)) {
    char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

jsonKind jsonReader::peek() {
  skipSpace();
  if (!have(1)) return jsonKind::Invalid;
  switch (text_[at_]) {
    case 'n': return jsonKind::Null;
    case 't':
    case 'f': return jsonKind::Bool;
    case '"': return jsonKind::String;
    case '[': return jsonKind::Array;
    case '{': return jsonKind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return jsonKind::Number;
    default: return jsonKind::Invalid;
  }
}

error jsonReader::expect(char c) {
  skipSpace();
  if (!have(1)) return syntax("unexpected end of input");
  if (text_[at_] != c) return syntax(Sprintf("expected '%c' at offset %d", c, base_ + at_).c_str());
  ++at_;
  return nullptr;
}

error jsonReader::scanLiteral(std::string_view word) {
  skipSpace();
  if (!have(word.size()) || text_.substr(at_, word.size()) != word) return syntax("invalid literal");
  at_ += word.size();
  return nullptr;
}

error jsonReader::readNull() { return scanLiteral("null"); }

error jsonReader::readBool(bool& out) {
  skipSpace();
  if (have(1) && text_[at_] == 't') {
    if (error e = scanLiteral("true")) return e;
    out = true;
    return nullptr;
  }
  if (error e = scanLiteral("false")) return e;
  out = false;
  return nullptr;
}

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

error jsonReader::scanNumber(jsonNumber& out) {
  skipSpace();
  mark_ = at_;  // the number's text stays in the buffer until it is handed out
  out = jsonNumber{};
  out.integer = true;
  auto digitNext = [this] { return have(1) && isDigit(text_[at_]); };
  auto fail = [this] {
    mark_ = kNoMark;
    return syntax("invalid number");
  };
  if (have(1) && text_[at_] == '-') {
    out.negative = true;
    ++at_;
  }
  if (!digitNext()) return fail();
  if (text_[at_] == '0') {
    ++at_;
  } else {
    for (; digitNext(); ++at_) {
      const uint64_t d = static_cast<uint64_t>(text_[at_] - '0');
      if (out.magnitude > (UINT64_MAX - d) / 10) out.overflow = true;
      else out.magnitude = out.magnitude * 10 + d;
    }
  }
  if (have(1) && text_[at_] == '.') {
    out.integer = false;
    ++at_;
    if (!digitNext()) return fail();
    while (digitNext()) ++at_;
  }
  if (have(1) && (text_[at_] == 'e' || text_[at_] == 'E')) {
    out.integer = false;
    ++at_;
    if (have(1) && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digitNext()) return fail();
    while (digitNext()) ++at_;
  }
  out.text = text_.substr(mark_, at_ - mark_);
  mark_ = kNoMark;
  return nullptr;
}

error jsonReader::readNumber(jsonNumber& out) { return scanNumber(out); }

// Reads the string that starts at at_ into *out (nothing is kept when out is null).
error jsonReader::scanString(std::string* out) {
  skipSpace();
  if (!have(1) || text_[at_] != '"') return syntax("expected a string");
  ++at_;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  while (true) {
    if (!have(1)) return syntax("unterminated string");
    // The plain run up to the next quote, backslash, control or non-ASCII byte, in one step.
    size_t run = at_;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (out) out->append(text_.data() + at_, run - at_);
    at_ = run;
    if (at_ == text_.size()) continue;  // the run went on to the end of what was read
    const unsigned char c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return nullptr;
    }
    if (c < 0x20) return syntax("control character in a string");
    if (c >= 0x80) {
      (void)have(4);  // the longest sequence, where the text has it
      if (size_t n = utf8SequenceAt(text_, at_)) {
        if (out) out->append(text_.data() + at_, n);
        at_ += n;
      } else {
        if (out) out->append(kReplacement);
        ++at_;
      }
      continue;
    }
    // A backslash.
    if (!have(2)) return syntax("unterminated string");
    const char e = text_[at_ + 1];
    at_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return syntax("invalid escape in a string");
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    auto hex4 = [this](char32_t& v) {
      if (!have(4)) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = hexValue(text_[at_ + k]);
        if (h < 0) return false;
        v = v << 4 | static_cast<char32_t>(h);
      }
      at_ += 4;
      return true;
    };
    char32_t cp = 0;
    if (!hex4(cp)) return syntax("invalid \\u escape in a string");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone low surrogate in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (!have(2) || text_.substr(at_, 2) != "\\u") return syntax("high surrogate without its low half");
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return syntax("high surrogate without its low half");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) appendUtf8(*out, cp);
  }
}

error jsonReader::readString(std::string& out) {
  out.clear();
  return scanString(&out);
}

error jsonReader::enterObject() { return expect('{'); }
error jsonReader::enterArray() { return expect('['); }

// Before an entry of the open object or array: its end (consumed, `more` cleared), or the comma
// that must stand between two entries. After a comma an entry must come ("[1,]" is no array):
// the read of the entry finds that.
error jsonReader::nextEntry(char close, bool& first, bool& more) {
  skipSpace();
  if (!have(1)) {
    return syntax(close == '}' ? "unexpected end of input in an object" : "unexpected end of input in an array");
  }
  if (text_[at_] == close) {
    ++at_;
    more = false;
    return nullptr;
  }
  if (!first) {
    if (error e = expect(',')) return e;
  }
  first = false;
  more = true;
  return nullptr;
}

error jsonReader::nextMember(bool& first, bool& more, std::string& key) {
  if (error e = nextEntry('}', first, more)) return e;
  if (!more) return nullptr;
  if (error e = readString(key)) return e;
  return expect(':');
}

error jsonReader::nextElement(bool& first, bool& more) { return nextEntry(']', first, more); }

error jsonReader::skipValue() {
  // Containers are walked with a stack of one bit per level, so a value nested a million levels
  // deep is skipped without recursion.
  skipping_.clear();
  bool first = false;  // before the first entry of the innermost open container
  while (true) {
    // Where a container is open, the next entry (or its end) comes first.
    if (!skipping_.empty()) {
      bool more = false;
      const bool object = skipping_.back();
      if (error e = nextEntry(object ? '}' : ']', first, more)) return e;
      if (more && object) {
        if (error e = scanString(nullptr)) return e;  // the key, not kept
        if (error e = expect(':')) return e;
      }
      first = false;  // the container just ended is an entry of the one around it
      if (!more) {
        skipping_.pop_back();
        if (skipping_.empty()) return nullptr;
        continue;
      }
    }
    jsonNumber n;
    switch (peek()) {
      case jsonKind::Null:
        if (error e = readNull()) return e;
        break;
      case jsonKind::Bool: {
        bool b;
        if (error e = readBool(b)) return e;
        break;
      }
      case jsonKind::Number:
        if (error e = scanNumber(n)) return e;
        break;
      case jsonKind::String:
        if (error e = scanString(nullptr)) return e;
        break;
      case jsonKind::Array:
      case jsonKind::Object:
        skipping_.push_back(text_[at_] == '{');
        ++at_;
        first = true;
        continue;
      case jsonKind::Invalid:
        return syntax(have(1) ? "unexpected character" : "unexpected end of input");
    }
    if (skipping_.empty()) return nullptr;
  }
}

error jsonReader::finish() {
  skipSpace();
  if (have(1)) return syntax(Sprintf("unexpected content at offset %d", base_ + at_).c_str());
  return nullptr;
}

std::string jsonReader::describeNext() {
  switch (peek()) {
    case jsonKind::Null: return "null";
    case jsonKind::Bool: return "boolean";
    case jsonKind::String: return "string";
    case jsonKind::Array: return "array";
    case jsonKind::Object: return "object";
    case jsonKind::Number: return "number";
    case jsonKind::Invalid: break;
  }
  return "invalid JSON";
}

namespace json_detail {

error typeError(jsonReader& j, const char* want) {
  const jsonKind kind = j.peek();
  // Not a type error where the text is no JSON: the skip says what is wrong.
  if (kind == jsonKind::Invalid) return j.skipValue();
  std::string got = j.describeNext();
  if (kind == jsonKind::Number) {
    jsonNumber n;
    if (error e = j.readNumber(n)) return e;
    got += " " + std::string(n.text);
  }
  return Errorf("cannot unmarshal %s into %s", got, std::string(want));
}

error countError(size_t maxItems) { return Errorf("more than %d entries", static_cast<uint64_t>(maxItems)); }

error readInteger(jsonReader& j, bool isSigned, int64_t min, uint64_t max, uint64_t& bits) {
  if (j.peek() != jsonKind::Number) return typeError(j, "integer");
  jsonNumber n;
  if (error e = j.readNumber(n)) return e;
  auto fail = [&n](const char* want) {
    return Errorf("cannot unmarshal number %s into %s", std::string(n.text), std::string(want));
  };
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of the lowest signed 64-bit value
  if (!n.integer || n.overflow || (n.negative && n.magnitude > kMinMagnitude)) return fail("integer");
  if (n.negative && n.magnitude != 0) {
    if (!isSigned) return fail("unsigned integer");
    const int64_t v = n.magnitude == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(n.magnitude);
    if (v < min) return fail("integer in range");
    bits = static_cast<uint64_t>(v);
    return nullptr;
  }
  if (n.magnitude > max) return fail("integer in range");
  bits = n.magnitude;
  return nullptr;
}

}  // namespace json_detail

error readObject(jsonReader& j, const JsonField* fields, size_t count) {
  const jsonKind kind = j.peek();
  if (kind == jsonKind::Null) return j.readNull();
  if (kind != jsonKind::Object) return json_detail::typeError(j, "object");
  if (error e = j.enterObject()) return e;
  std::string key;
  for (bool first = true, more;;) {
    if (error e = j.nextMember(first, more, key)) return e;
    if (!more) return nullptr;
    const JsonField* match = nullptr;
    for (size_t i = 0; i < count && !match; ++i)
      if (key == fields[i].key) match = &fields[i];
    for (size_t i = 0; i < count && !match; ++i)
      if (equalFold(key, fields[i].key)) match = &fields[i];
    if (!match) {
      if (error e = j.skipValue()) return e;
      continue;
    }
    if (error e = match->read(j)) return Errorf("%s: %s", key, e.Error());
  }
}

namespace {
const char kOutOfMemory[] = "out of memory while decoding";
}

namespace {
error decodeFrom(jsonReader& j, const std::function<error(jsonReader&)>& read) {
  try {
    error e = read(j);
    if (!e) e = j.finish();
    // A failed read of the text is what went wrong, whatever the parser made of the text's end.
    return j.sourceError() ? j.sourceError() : e;
  } catch (const std::bad_alloc&) {
    // Whatever the records took is released by now; the caller treats the document as unreadable.
    return Errors(kOutOfMemory);
  } catch (const std::length_error&) {
    return Errors(kOutOfMemory);
  }
}
}  // namespace

error decodeWith(std::string_view text, const std::function<error(jsonReader&)>& read) {
  // The parser would take a zero byte for the end of a string; in a document it is never valid.
  if (size_t at = text.find('\0'); at != std::string_view::npos)
    return Errorf("invalid JSON: zero byte at offset %d", at);
  jsonReader j(text);
  return decodeFrom(j, read);
}

error decodeWith(jsonSource source, const std::function<error(jsonReader&)>& read) {
  try {
    jsonReader j(std::move(source));
    return decodeFrom(j, read);
  } catch (const std::bad_alloc&) {
    return Errors(kOutOfMemory);
  }
}

error decodeFields(std::string_view text, std::initializer_list<JsonField> fields) {
  return decodeWith(text, [&fields](jsonReader& j) { return readObject(j, fields); });
}

bool isOutOfMemory(const error& e) { return e && e.Error() == kOutOfMemory; }

// ---------------------------------------------------------------------------------------------
// Writing

namespace {
constexpr size_t kFlushBytes = size_t{1} << 20;
}

jsonWriter::jsonWriter(int indent, sink out) : indent_(indent), sink_(std::move(out)) {}

void jsonWriter::newline(size_t depth) {
  buf_ += '\n';
  buf_.append(depth * static_cast<size_t>(indent_), ' ');
}

void jsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) buf_ += ',';
  if (indent_ >= 0) newline(counts_.size());
}

void jsonWriter::flushIfFull() {
  if (!sink_ || buf_.size() < kFlushBytes) return;
  if (!err_) err_ = sink_(buf_);
  buf_.clear();
}

void jsonWriter::beginObject() {
  beforeValue();
  buf_ += '{';
  counts_.push_back(0);
}

void jsonWriter::beginArray() {
  beforeValue();
  buf_ += '[';
  counts_.push_back(0);
}

void jsonWriter::endObject() {
  if (counts_.back() > 0 && indent_ >= 0) newline(counts_.size() - 1);
  counts_.pop_back();
  buf_ += '}';
  flushIfFull();
}

void jsonWriter::endArray() {
  if (counts_.back() > 0 && indent_ >= 0) newline(counts_.size() - 1);
  counts_.pop_back();
  buf_ += ']';
  flushIfFull();
}

void jsonWriter::key(std::string_view k) {
  if (counts_.back()++ > 0) buf_ += ',';
  if (indent_ >= 0) newline(counts_.size());
  appendString(k);
  buf_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
}

void jsonWriter::null() {
  beforeValue();
  buf_ += "null";
}

void jsonWriter::value(bool v) {
  beforeValue();
  buf_ += v ? "true" : "false";
}

void jsonWriter::value(int64_t v) {
  beforeValue();
  buf_ += std::to_string(v);
  flushIfFull();
}

void jsonWriter::value(uint64_t v) {
  beforeValue();
  buf_ += std::to_string(v);
  flushIfFull();
}

void jsonWriter::value(std::string_view v) {
  beforeValue();
  appendString(v);
  flushIfFull();
}

void jsonWriter::appendString(std::string_view v) {
  bool plain = true;
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    buf_ += '"';
    buf_ += v;
    buf_ += '"';
  } else {
    // Escapes, control characters and bytes that are not UTF-8 exactly as the tree writes them.
    buf_ += jsonDump(ojson(std::string(v)));
  }
}

error jsonWriter::finish() {
  if (sink_ && !buf_.empty()) {
    if (!err_) err_ = sink_(buf_);
    buf_.clear();
  }
  return err_;
}

}  // namespace zelvane
