#pragma once
// The result of an expected failure path: ok, or the error text as the caller should see it.

#include <string>
#include <utility>

namespace tally::base {

class [[nodiscard]] outcome {
 public:
  static outcome success() { return outcome(); }
  static outcome failure(std::string text) { return outcome(std::move(text), false); }

  bool ok() const { return ok_; }
  // Empty when ok().
  const std::string& text() const { return text_; }

 private:
  outcome() = default;
  outcome(std::string text, bool ok) : text_(std::move(text)), ok_(ok) {}
  std::string text_;
  bool ok_ = true;
};

}  // namespace tally::base
