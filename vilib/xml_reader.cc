/*
 * Reads XML text in one forward pass and checks it as it goes; each token it hands out points into
 * that text. `Next` looks at the byte at `pos_` and takes one of four paths: text, a start tag
 * (`startTag`), an end tag (`endTag`), or markup that it skips. A start tag's attributes are
 * checked when the tag is read, but only their raw span is kept; `attribute` and `appendText`
 * decode lazily through `decodeInto` and are meaningful only right after a StartElement or Text
 * token. An `XmlElement` keeps just the text and an offset. `XmlChildren`, `xmlChild`,
 * `xmlAttribute` and `xmlText` each make a new reader limited to the element at that offset and
 * walk it again.
 */
#include "vilib/xml_reader.h"

#include "log/text.h"

namespace zelvane::vilib {

namespace {

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool nameStartChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool nameChar(char c) { return nameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The character a reference's name (between "&" and ";") stands for; false when it is not one
// of the predefined entities or a character reference to a character XML may hold.
bool referenced(std::string_view ref, uint32_t* c) {
  static constexpr struct {
    std::string_view name;
    char c;
  } kPredefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& p : kPredefined) {
    if (ref == p.name) {
      *c = static_cast<unsigned char>(p.c);
      return true;
    }
  }
  if (ref.size() < 2 || ref[0] != '#') return false;
  // Only a lowercase "x" marks hexadecimal, so "#X41" fails at the "X" and the reference stays as
  // written.
  const bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  // Rejects "#x" with no digits; a lone "#" was already rejected by the size test.
  if (digits.empty()) return false;
  uint32_t v = 0;
  for (char d : digits) {
    int n;
    if (d >= '0' && d <= '9') {
      n = d - '0';
    } else if (hex && d >= 'a' && d <= 'f') {
      n = d - 'a' + 10;
    } else if (hex && d >= 'A' && d <= 'F') {
      n = d - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + n;
    // Checking after each digit keeps `v` far from overflowing. For "#x110000", `v` reaches
    // 0x110000 at the sixth digit and the reference is refused.
    if (v > 0x10FFFF) return false;
  }
  *c = v;
  // A reference that parses but names a forbidden character, such as "#0", also fails, so it is
  // copied as written.
  return xmlCharacter(v);
}

// How a piece of written text is taken: text has its references decoded, an attribute value
// also has its tabs and line ends made blanks (as XML normalizes attribute values), a CDATA
// section is taken as it is. Line ends become "\n" in all three.
enum class written { Text, Attribute, CData };

void decodeInto(std::string* out, std::string_view raw, written kind) {
  // The longest reference decoded ("&#x0010FFFF;" and the like) is short: a "&" with no ";"
  // soon after it stays as it is, and the search for the ";" stays short too.
  constexpr size_t kLongestReference = 16;
  out->reserve(out->size() + raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A CR LF pair and a lone CR both become one "\n", in CDATA as well.
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      c = '\n';
    }
    // Only raw characters are blanked; "&#10;" in an attribute is decoded after this test and
    // stays a line feed.
    if (kind == written::Attribute && (c == '\n' || c == '\t')) c = ' ';
    if (c == '&' && kind != written::CData) {
      // Looks for the ";" within 16 bytes after the "&". For "&amp;", `semi` is 3 and `i` moves
      // onto the ";". With no match, the "&" is copied and the next byte is read normally.
      size_t semi = raw.substr(i + 1, kLongestReference).find(';');
      uint32_t r;
      if (semi != std::string_view::npos && referenced(raw.substr(i + 1, semi), &r)) {
        appendUtf8(*out, r);
        i += semi + 1;
        continue;
      }
    }
    out->push_back(c);
  }
}

}  // namespace

bool xmlCharacter(uint32_t c) {
  // Leaves out the surrogates D800–DFFF and FFFE/FFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string_view xmlLocalName(std::string_view name) {
  // Splits at the last colon: "a:b:c" gives "c".
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool XmlReader::fail(const char* what, size_t at) {
  fault_ = what;
  faultAt_ = at;
  // Since `fault_` is now set, every later `Next` returns false at once.
  token_ = Token::None;
  return false;
}

size_t XmlReader::nameEnd(size_t from) const {
  size_t p = from;
  // Returns `from` unchanged when no name starts there; callers test for that.
  if (p >= doc_.size() || !nameStartChar(doc_[p])) return from;
  while (++p < doc_.size() && nameChar(doc_[p])) {
  }
  return p;
}

bool XmlReader::skipPast(size_t opening, std::string_view end, const char* what) {
  // The search starts after the opening, so "<!-->" does not count as its own end. The fault is
  // reported where the markup began.
  size_t at = doc_.find(end, pos_ + opening);
  if (at == std::string_view::npos) return fail(what, pos_);
  pos_ = at + end.size();
  return true;
}

bool XmlReader::Next() {
  if (fault_) return false;
  // `name_` and `depth_` still hold the start tag's values, so the EndElement of `<a/>` reports
  // the same name and depth.
  if (closeEmpty_) {
    closeEmpty_ = false;
    token_ = Token::EndElement;
    return true;
  }
  // Only a reader limited to one element stops here; a whole-document reader goes on to check what
  // follows the root.
  if (rootOnly_ && started_ && level_ == 0) {  // the element has ended
    token_ = Token::None;
    return false;
  }
  for (;;) {
    start_ = pos_;
    if (pos_ >= doc_.size()) {
      if (level_ > 0) return fail("the document ends inside an element", pos_);
      if (!started_) return fail("no root element", pos_);
      token_ = Token::None;
      return false;
    }
    const std::string_view rest = doc_.substr(pos_);
    if (rest[0] != '<') {
      // Text inside an element runs undecoded up to the next "<". Outside the root, only blanks
      // are allowed, skipped one byte at a time.
      if (level_ > 0) {
        size_t lt = doc_.find('<', pos_);
        if (lt == std::string_view::npos) lt = doc_.size();
        text_ = doc_.substr(pos_, lt - pos_);
        cdata_ = false;
        pos_ = lt;
        token_ = Token::Text;
        depth_ = level_;
        return true;
      }
      if (!xmlSpace(rest[0])) {
        return fail(started_ ? "text after the root element" : "text before the root element", pos_);
      }
      ++pos_;
      continue;
    }
    // When "<" is the last byte, `second` is '\0' and `startTag` reports an invalid start tag.
    const char second = rest.size() > 1 ? rest[1] : '\0';
    if (second != '?' && second != '!' && second != '/') {
      if (started_ && level_ == 0) return fail("a second root element", pos_);
      return startTag();
    }
    if (second == '?') {
      if (!skipPast(2, "?>", "a processing instruction without its end")) return false;
    } else if (rest.starts_with("<!--")) {
      if (!skipPast(4, "-->", "a comment without its end")) return false;
    } else if (rest.starts_with("<![CDATA[")) {
      if (level_ == 0) return fail("a CDATA section outside the root element", pos_);
      size_t end = doc_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return fail("a CDATA section without its end", pos_);
      // 9 is the length of "<![CDATA[".
      text_ = doc_.substr(pos_ + 9, end - pos_ - 9);
      cdata_ = true;
      pos_ = end + 3;
      token_ = Token::Text;
      depth_ = level_;
      return true;
    } else if (rest.starts_with("<!DOCTYPE")) {
      return fail("a document type declaration", pos_);
    } else if (second == '!') {
      return fail("invalid markup", pos_);
    } else {
      return endTag();
    }
  }
}

bool XmlReader::startTag() {
  const size_t n = doc_.size();
  size_t p = nameEnd(pos_ + 1);
  if (p == pos_ + 1) return fail("an invalid start tag", pos_);
  name_ = doc_.substr(pos_ + 1, p - pos_ - 1);
  const size_t attrsBegin = p;
  size_t attrsEnd;
  bool empty = false;
  for (;;) {
    const size_t blank = p;
    while (p < n && xmlSpace(doc_[p])) ++p;
    if (p >= n) return fail("a start tag without its end", pos_);
    if (doc_[p] == '>' || doc_[p] == '/') {
      attrsEnd = p;
      if (doc_[p] == '/') {
        if (p + 1 >= n || doc_[p + 1] != '>') return fail("an invalid start tag", p);
        empty = true;
        ++p;
      }
      ++p;
      break;
    }
    // An attribute must follow a blank: in `<a b='1'c='2'>` the "c" fails.
    if (p == blank) return fail("an attribute not set apart by a blank", p);
    const size_t nameAt = p;
    p = nameEnd(p);
    if (p == nameAt) return fail("an invalid attribute name", nameAt);
    while (p < n && xmlSpace(doc_[p])) ++p;
    if (p >= n || doc_[p] != '=') return fail("an attribute without a value", nameAt);
    ++p;
    while (p < n && xmlSpace(doc_[p])) ++p;
    if (p >= n || (doc_[p] != '"' && doc_[p] != '\'')) return fail("an attribute value without quotes", nameAt);
    // The value ends at the same quote it opened with, so the other quote may appear inside it.
    const size_t close = doc_.find(doc_[p], p + 1);
    if (close == std::string_view::npos) return fail("an attribute value without its end", p);
    if (doc_.substr(p + 1, close - p - 1).find('<') != std::string_view::npos) {
      return fail("'<' in an attribute value", p);
    }
    p = close + 1;
  }
  static_assert(kMaxXmlDepth == 256, "the fault's text names the depth");
  // Tested only after the whole tag is read. At 256 open elements even an empty element `<x/>` is
  // refused, though it would push nothing.
  if (level_ == kMaxXmlDepth) return fail("elements nested deeper than 256", pos_);
  attrs_ = doc_.substr(attrsBegin, attrsEnd - attrsBegin);
  started_ = true;
  pos_ = p;
  token_ = Token::StartElement;
  depth_ = level_ + 1;
  if (empty) {
    closeEmpty_ = true;
  } else {
    // The stored names point into `doc_`; only the first `level_` entries are ever read.
    open_[level_++] = {name_.data(), name_.size()};
  }
  return true;
}

bool XmlReader::endTag() {
  size_t p = nameEnd(pos_ + 2);
  std::string_view name = doc_.substr(pos_ + 2, p - pos_ - 2);
  while (p < doc_.size() && xmlSpace(doc_[p])) ++p;
  // Blanks may come between the name and ">", as in "</a >".
  if (name.empty() || p >= doc_.size() || doc_[p] != '>') return fail("an invalid end tag", pos_);
  if (level_ == 0) return fail("an end tag without its start", pos_);
  const openName& open = open_[level_ - 1];
  if (name != std::string_view(open.p, open.n)) return fail("an end tag that does not match its start tag", pos_);
  name_ = name;
  // Depth is the level before closing, so the root's end tag reports 1, like its start.
  depth_ = level_--;
  pos_ = p + 1;
  token_ = Token::EndElement;
  return true;
}

std::string XmlReader::attribute(std::string_view localName) const {
  // The attributes were checked when the start tag was read.
  size_t p = 0;
  const std::string_view a = attrs_;
  for (;;) {
    while (p < a.size() && xmlSpace(a[p])) ++p;
    if (p >= a.size()) return "";
    size_t eq = a.find('=', p);
    std::string_view name = a.substr(p, eq - p);
    while (!name.empty() && xmlSpace(name.back())) name.remove_suffix(1);
    size_t open = a.find_first_of("\"'", eq);
    size_t close = a.find(a[open], open + 1);
    // Only the local name is compared, so "x:id" and "id" both match "id". A missing attribute and
    // an empty value both give "".
    if (xmlLocalName(name) == localName) {
      std::string out;
      decodeInto(&out, a.substr(open + 1, close - open - 1), written::Attribute);
      return out;
    }
    p = close + 1;
  }
}

void XmlReader::appendText(std::string* out) const { decodeInto(out, text_, cdata_ ? written::CData : written::Text); }

XmlChildren::XmlChildren(XmlElement parent) : r_(parent.doc, parent ? parent.offset : 0), any_(bool(parent)) {
  // When `parent` is empty, `any_` stays false and the reader is never advanced.
  if (any_) any_ = r_.Next();  // the parent's own start tag
}

bool XmlChildren::Next(XmlElement* child) {
  while (any_ && r_.Next()) {
    // Depth 2 means a direct child of the parent; deeper start tags pass by in the same walk.
    if (r_.token() == XmlReader::Token::StartElement && r_.depth() == 2) {
      *child = XmlElement{r_.doc(), r_.offset(), r_.name()};
      return true;
    }
  }
  // A fault in the walk also ends it, as if there were no more children.
  any_ = false;
  return false;
}

XmlElement xmlChild(XmlElement parent, std::string_view localName) {
  XmlChildren children(parent);
  XmlElement c;
  while (children.Next(&c)) {
    // Takes the first match in document order.
    if (localName.empty() || xmlLocalName(c.name) == localName) return c;
  }
  return {};
}

std::string_view xmlLocalName(XmlElement e) { return xmlLocalName(e.name); }

std::string xmlAttribute(XmlElement e, std::string_view localName) {
  if (!e) return "";
  XmlReader r(e.doc, e.offset);
  // The first `Next` reads the start tag at the offset, so `attribute` sees its attributes.
  return r.Next() ? r.attribute(localName) : "";
}

std::string xmlText(XmlElement e) {
  std::string out;
  if (!e) return out;
  XmlReader r(e.doc, e.offset);
  while (r.Next()) {
    // Depth 1 text is the element's own; its children's text has depth 2 or more. Blanks between
    // child tags are included.
    if (r.token() == XmlReader::Token::Text && r.depth() == 1) r.appendText(&out);
  }
  return out;
}

}  // namespace zelvane::vilib
