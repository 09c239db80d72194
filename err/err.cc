#include "err/err.h"

#include <cstdio>

namespace zelvane {

Err NewErr(std::string code, std::string desc) {
  Err e;
  e.p_ = std::make_shared<const errBasic>(errBasic{std::move(code), std::move(desc)});
  return e;
}

std::string Err::Error() const {
  if (!p_) return "<nil>";
  std::string s;
  s.reserve(p_->DescValue.size() + p_->CodeValue.size() + 3);
  s += p_->DescValue;
  s += " (";
  s += p_->CodeValue;
  s += ")";
  return s;
}

const std::string& error::Error() const {
  static const std::string nil = "<nil>";
  return p_ ? *p_ : nil;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string errJSON(const Err& e) {
  return "{\"code\":" + jsonQuote(e.Code()) + ",\"desc\":" + jsonQuote(e.Desc()) + "}";
}

}  // namespace zelvane
