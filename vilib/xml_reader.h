// A reader of XML text that keeps nothing of it: it walks the text once, token by token, and
// what it hands out points into the text. Its memory is the same whatever the document holds
// (the names of the open elements, at most kMaxXmlDepth of them), so an answer full of tiny
// or deeply nested elements costs no more to read than its text.
//
// It checks what a SOAP answer needs to be well-formed: one root element, start and end tags
// that match, quoted attributes, closed comments, CDATA sections and processing instructions.
// A document type declaration is refused (SOAP forbids it), so no entity is ever defined by the
// document; references to the five predefined entities and to characters are decoded where
// text is taken, any other reference stays as it is written. The text is read as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::vilib {

// The deepest nesting read: a deeper element is a fault of the document.
inline constexpr int kMaxXmlDepth = 256;

// Whether XML can hold the character at all (most control characters it cannot).
bool xmlCharacter(uint32_t c);

// The part of a name after its namespace prefix.
std::string_view xmlLocalName(std::string_view name);

class XmlReader {
 public:
  enum class Token { None, StartElement, EndElement, Text };

  // Reads the document `doc` from its start (after a UTF-8 byte order mark): the prolog, the
  // root element and what follows it.
  explicit XmlReader(std::string_view doc)
      : doc_(doc), pos_(doc.starts_with("\xEF\xBB\xBF") ? 3 : 0), rootOnly_(false) {}
  // Reads only the element whose start tag begins at `offset` of `doc`, and stops after its end.
  XmlReader(std::string_view doc, size_t offset) : doc_(doc), pos_(offset), rootOnly_(true) {}

  // Moves to the next token. False at the end, or at a fault of the document (fault()).
  // An empty element (<a/>) gives a StartElement and then its EndElement.
  bool Next();

  Token token() const { return token_; }
  // StartElement, EndElement: the element's name as written, with its prefix.
  std::string_view name() const { return name_; }
  // The depth of the element that starts or ends (the root is 1), or that holds the text.
  int depth() const { return depth_; }
  // Where the token begins in the text.
  size_t offset() const { return start_; }
  std::string_view doc() const { return doc_; }
  // StartElement: the decoded value of the attribute with that local name, or "".
  std::string attribute(std::string_view localName) const;
  // Text: appends the decoded characters to *out.
  void appendText(std::string* out) const;

  // The fault that ended the reading, or nullptr; and where it was found.
  const char* fault() const { return fault_; }
  size_t faultOffset() const { return faultAt_; }

 private:
  bool fail(const char* what, size_t at);
  bool startTag();
  bool endTag();
  // Moves past the first `end` after the `opening` bytes at the position.
  bool skipPast(size_t opening, std::string_view end, const char* what);
  size_t nameEnd(size_t from) const;

  std::string_view doc_;
  size_t pos_;
  bool rootOnly_;
  bool started_ = false;     // the root element has begun
  bool closeEmpty_ = false;  // the last token was an empty element's start: its end comes next
  Token token_ = Token::None;
  std::string_view name_;
  std::string_view attrs_;  // StartElement: the text of its attributes
  std::string_view text_;   // Text: as written
  bool cdata_ = false;      // Text: a CDATA section, taken as it is
  int depth_ = 0;
  int level_ = 0;  // how many elements are open
  size_t start_ = 0;
  // The names of the open elements; left uninitialized, since a reader is made for every
  // look into an element.
  struct openName {
    const char* p;
    size_t n;
  };
  openName open_[kMaxXmlDepth];
  const char* fault_ = nullptr;
  size_t faultAt_ = 0;
};

// An element of a document that was read whole without a fault: its text and where its start
// tag begins. Empty (false) when there is no such element. The text must outlive it.
struct XmlElement {
  std::string_view doc;
  size_t offset = std::string_view::npos;
  std::string_view name;  // as written, with its prefix
  explicit operator bool() const { return offset != std::string_view::npos; }
};

// The element's children one after another, in one walk over its content.
class XmlChildren {
 public:
  explicit XmlChildren(XmlElement parent);
  // The next child element; false when there are no more.
  bool Next(XmlElement* child);

 private:
  XmlReader r_;
  bool any_;
};

// The local name of the element (the part after its prefix); "" for no element.
std::string_view xmlLocalName(XmlElement e);
// The first child element with that local name, or the first child element at all when
// `localName` is empty.
XmlElement xmlChild(XmlElement parent, std::string_view localName);
// The decoded value of the element's attribute with that local name, or "".
std::string xmlAttribute(XmlElement e, std::string_view localName);
// The element's own text, decoded: its text and CDATA sections, without what its children
// hold; "" for no element.
std::string xmlText(XmlElement e);

}  // namespace zelvane::vilib
