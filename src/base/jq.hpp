#pragma once
// jq filters through libjq, loaded on first use: commands that never filter
// do not pay for the library at start-up.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tolvex {

class JqFilter {
 public:
  // Errors: the library cannot be loaded, or jq's own compile messages.
  static Result<JqFilter> compile(const std::string& expression);
  JqFilter(JqFilter&&) noexcept;
  JqFilter& operator=(JqFilter&&) noexcept;
  ~JqFilter();

  // Runs the filter on one JSON text. Each result on its own line, as
  // `jq -c` writes it, strings printed bare as `jq -r` does.
  Result<std::string> run(std::string_view json) const;

 private:
  struct State;
  explicit JqFilter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvex
