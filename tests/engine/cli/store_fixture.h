#pragma once
// What the tests of the CLI account store, its launchers and its provider settings share: an
// account's paths under the sandbox, accounts as an earlier run left them, and how a record
// prints when an assertion fails.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/cli/cli.h"
#include "sandbox.h"

namespace engine::cli {
inline void PrintTo(const ProviderConfig& c, std::ostream* out) { *out << json::compact(to_json(c)); }
inline void PrintTo(const CliProfile& p, std::ostream* out) { *out << json::compact(to_json(p)); }
}  // namespace engine::cli

namespace cli_test {

namespace stdfs = std::filesystem;
using engine::cli::CliProfile;
using support::Sandbox;

inline unsigned mode_of(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class CliTest : public support::SandboxTest {
 protected:
  stdfs::path dir(const std::string& slug) const { return sandbox.cli_root() / slug; }
  stdfs::path launcher(const std::string& slug) const { return sandbox.cli_root() / "launchers" / (slug + ".sh"); }
  stdfs::path name_file(const std::string& slug) const {
    return sandbox.cli_root() / "launchers" / (slug + ".name");
  }
  // An account as an earlier run left it: a launcher, and a name file when a name is given.
  void plant(const std::string& slug, std::optional<std::string> name = std::nullopt, bool with_dir = true) {
    Sandbox::write(launcher(slug), "#!/bin/bash\n");
    if (name) Sandbox::write(name_file(slug), *name);
    if (with_dir) stdfs::create_directories(dir(slug));
  }
  const CliProfile* find(const std::vector<CliProfile>& all, const std::string& slug) {
    for (const auto& p : all)
      if (p.slug == slug) return &p;
    return nullptr;
  }
  std::vector<std::string> names(const std::vector<CliProfile>& all) {
    std::vector<std::string> out;
    for (const auto& p : all) out.push_back(p.name);
    return out;
  }
};

}  // namespace cli_test
