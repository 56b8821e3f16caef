#pragma once
// The golden files under tests/fixtures/: a text a module writes from a template is compared with
// one of them, its places in braces filled in, never rebuilt by the test from the module's own code.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "sandbox.h"

namespace support {

// A place in a golden file, such as "{data}", and what stands there in this test.
using GoldenPlace = std::pair<std::string, std::string>;

// The golden file `file` (under tests/fixtures/) with each of `places` filled in wherever it stands.
inline std::string golden(const std::filesystem::path& file, std::span<const GoldenPlace> places) {
  std::string text = Sandbox::read(std::filesystem::path(LUMIVARA_FIXTURES) / file);
  EXPECT_FALSE(text.empty()) << file;
  for (const auto& [place, value] : places)
    for (size_t at = text.find(place); at != std::string::npos; at = text.find(place, at + value.size()))
      text.replace(at, place.size(), value);
  return text;
}

}  // namespace support
