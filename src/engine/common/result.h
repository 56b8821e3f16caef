#pragma once
// Results whose error is the text shown to the user, and a one-line way to pass an error up.
#include <expected>
#include <string>
#include <utility>

namespace engine {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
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
