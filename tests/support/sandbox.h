#pragma once
// A private world for one test: fresh HOME and XDG directories, a TMPDIR, and a PATH made of
// fake programs plus a chosen few real tools. The real home is never touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

namespace stdfs = std::filesystem;

// What a fake program does when it runs.
struct FakeSpec {
  std::string stdout_text;
  std::string stderr_text;
  int status = 0;
  std::vector<std::string> record_env;  // variables whose value (or absence) is logged
  std::string script;                   // bash run with the fake's arguments after logging
  bool stay = false;                    // keep running until signalled
  bool ignore_term = false;             // with stay: log TERM and keep running
  std::string child_arg;                // start one child with the same arguments plus this one
};

// One start of a fake program as it logged it.
struct Call {
  int pid = 0;
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> args() const { return {argv.begin() + (argv.empty() ? 0 : 1), argv.end()}; }
};

struct Signal {
  int pid = 0;
  std::string name;  // "TERM", "INT", ...
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const stdfs::path& root() const { return m_root; }
  stdfs::path home() const { return m_root / "home"; }
  stdfs::path data_home() const { return m_root / "data"; }
  stdfs::path config_home() const { return m_root / "config"; }
  stdfs::path tmp() const { return m_root / "tmp"; }
  stdfs::path runtime_dir() const { return m_root / "run"; }
  stdfs::path bin() const { return m_root / "bin"; }
  // The CLI root under the sandbox's data home.
  stdfs::path cli_root() const { return data_home() / "lumivara" / "cli"; }

  // Puts a fake program named `name` on PATH; returns its path.
  stdfs::path fake(const std::string& name, const FakeSpec& spec = {});
  // A fake at any path (for programs the system finds by a full path).
  stdfs::path fake_at(const stdfs::path& path, const FakeSpec& spec = {});
  // An `xdg-mime` that sets a default handler as the real one does, into the sandbox's
  // mimeapps.list, so that what the system reads back is what it asked for.
  stdfs::path fake_xdg_mime_setting_defaults() {
    return fake("xdg-mime", FakeSpec{.script = "printf '[Default Applications]\\n%s=%s\\n' \"$3\" \"$2\" > '" +
                                               (config_home() / "mimeapps.list").string() + "'"});
  }
  // Every start of the fake, in order.
  std::vector<Call> calls(const stdfs::path& fake_path_or_name) const;
  std::vector<Signal> signals(const stdfs::path& fake_path_or_name) const;
  // Waits until the fake has logged `count` starts (a test that would hang ends at the bound of
  // every wait, `k_hang_guard`); returns the starts.
  std::vector<Call> wait_for_calls(const stdfs::path& fake_path_or_name, size_t count) const;

  // Makes a real tool of the host visible on PATH (a few are there from the start).
  void use_real(const std::string& name);
  // Sets or clears an environment variable for this test only.
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);

  // Writes a file, creating its parent directories.
  static void write(const stdfs::path& path, const std::string& bytes);
  static std::string read(const stdfs::path& path);
  // Sets the modification time of the path itself (a link is not followed); seconds may be
  // negative for times before 1970.
  static void set_mtime(const stdfs::path& path, int64_t seconds, long nanoseconds = 0);

 private:
  stdfs::path resolve(const stdfs::path& fake_path_or_name) const;
  void remember(const std::string& name);

  // Ends every process a fake logged that still runs that fake.
  void kill_fakes() const;

  stdfs::path m_root;
  std::map<std::string, std::optional<std::string>> m_saved_env;
  std::vector<stdfs::path> m_fakes;
};

// What a program run by `run` did.
struct Ran {
  int status = -1;     // exit status, -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // standard output and standard error together
};

// Runs a program found on PATH with exactly these arguments in `cwd`, and waits for it.
Ran run(const std::vector<std::string>& argv, const stdfs::path& cwd);

// The id of a process that has just ended and been reaped, as a crashed writer leaves its own.
int ended_process();

// A test with its own sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
};

}  // namespace support
