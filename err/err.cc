/*
 * Creates shared immutable error values and renders them as text, with "<nil>" standing for an
 * empty handle.
 */
#include "err/err.h"

namespace zelvane {

Err NewErr(std::string code, std::string desc) {
  Err e;
  e.p_ = std::make_shared<const errBasic>(errBasic{std::move(code), std::move(desc)});
  return e;
}

std::string Err::Error() const {
  if (!p_) return "<nil>";
  std::string s;
  // Three extra bytes cover the added " (" and ")".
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

}  // namespace zelvane
