#pragma once
// Results whose error is the text shown to the user, and a one-line way to pass an error up.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

// `std::expected` with the user's text as its error. Dropping one is a compile error under
// -Werror: an ignored failure is either handled or cast to void where it may be lost.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // What the monadic operations of `std::expected` hand back.
  Result(Base other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The result of a step of an operation, its failure told as the refusal of the operation:
// "Could not <what>: <reason>", where the step's own error is the reason. For the steps whose
// errors are the operating system's bare text, which says nothing of what was refused.
template <class T>
Result<T> could_not(std::string_view what, Result<T> step) {
  if (step) return step;
  return fail("Could not " + std::string(what) + ": " + std::move(step).error());
}

}  // namespace engine

// Evaluates to the value of a Result, or returns its error from the enclosing function.
#define TRY(...)                                                   \
  ({                                                               \
    auto&& try_result_ = (__VA_ARGS__);                            \
    if (!try_result_.has_value())                                  \
      return ::engine::fail(std::move(try_result_).error());       \
    std::move(try_result_).value();                                \
  })
