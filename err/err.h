// The program's one error value.
//
// An Err is a cheap, shareable handle to an immutable (code, description) pair. An empty
// Err means success. Copies share the same value, so the fixed job errors made once at
// start-up are handed out by reference.
//
// `error` is the plain error of the lower-level helpers (vCenter client, mount and file
// functions): a message only, empty on success. The engine wraps it in an Err whose code
// names the failed step.
#pragma once

#include <memory>
#include <string>

namespace zelvane {

struct errBasic {
  std::string CodeValue;  // JSON "code"
  std::string DescValue;  // JSON "desc"
};

class Err {
 public:
  Err() = default;
  Err(std::nullptr_t) {}

  // True when this holds an error (i.e. NOT success).
  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // REQUIRES: !ok(). The code, unchanged.
  const std::string& Code() const { return p_->CodeValue; }
  // REQUIRES: !ok(). The description, unchanged.
  const std::string& Desc() const { return p_->DescValue; }
  // The text form: description, " (", code, ")". "<nil>" for success.
  std::string Error() const;
  std::string String() const { return Error(); }

  // Same underlying value (identity, as the fixed job errors are compared).
  bool same(const Err& o) const { return p_ == o.p_; }

 private:
  friend Err NewErr(std::string code, std::string desc);
  std::shared_ptr<const errBasic> p_;
};

// Never returns an empty Err; neither text is validated.
Err NewErr(std::string code, std::string desc);

class error {
 public:
  error() = default;
  error(std::nullptr_t) {}
  explicit error(std::string msg) : p_(std::make_shared<const std::string>(std::move(msg))) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }
  // The message; "<nil>" for success.
  const std::string& Error() const;

 private:
  std::shared_ptr<const std::string> p_;
};

inline error Errors(std::string msg) { return error(std::move(msg)); }

}  // namespace zelvane
