// A delete with purge and the writers into an account's folder (a provider save, a launch's
// onboarding mark, a session copy into it) take one turn: each writer is stopped after it found
// its account and before it writes (a session copy, which writes its bytes outside the turn,
// before the renames that commit it), and the purge is started right there, in this process as
// the window runs commands and from another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands/dispatch.h"
#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/cli/cli.h"
#include "eventually.h"
#include "sandbox.h"
#include "turn_waits.h"

namespace stdfs = std::filesystem;
using namespace support::commands;
using support::Sandbox;

namespace {

const char* k_id = "0b6c3a52-3a8e-4c35-9d8e-0a3d6f5e2b11";
const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";

// Runs `during` once, on the thread of the writer that holds the folder `dir` for the `nth`
// time, before it writes there.
class StopWriter {
 public:
  StopWriter(stdfs::path dir, int nth, std::function<void()> during)
      : m_dir(std::move(dir)), m_nth(nth), m_during(std::move(during)) {
    engine::cli::set_hold_hook([this](const stdfs::path& held) {
      if (held == m_dir && ++m_holds == m_nth) m_during();
    });
  }
  ~StopWriter() { engine::cli::set_hold_hook(nullptr); }
  bool stopped() const { return m_holds >= m_nth; }

 private:
  stdfs::path m_dir;
  int m_nth;
  std::function<void()> m_during;
  std::atomic<int> m_holds{0};
};

// One answer of a call dispatched without waiting for it.
class Pending {
 public:
  void answer(app::Reply reply) {
    std::lock_guard lock(m_mutex);
    m_reply = std::move(reply);
    m_done.notify_all();
  }
  bool answered() {
    std::lock_guard lock(m_mutex);
    return m_reply.has_value();
  }
  std::string text() {
    std::unique_lock lock(m_mutex);
    // The bound only ends a test that would hang.
    if (!m_done.wait_for(lock, support::k_hang_guard, [this] { return m_reply.has_value(); }))
      return support::still_waiting("the purge's answer").message();
    return support::reply_text(*m_reply);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::optional<app::Reply> m_reply;
};

class PurgeDuringWrites : public support::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    sandbox.fake("xterm");
    ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Home"})"), ok("null"));
    Sandbox::write(sandbox.cli_root() / "home" / "projects" / "-srv-app" / (std::string(k_id) + ".jsonl"),
                   R"({"type":"user","cwd":"/srv/app","sessionId":")" + std::string(k_id) +
                       R"(","message":{"content":"Fix the build"}})" "\n");
  }

  // A signed-in account "Work" with what the tool keeps in its folder.
  void make_work() {
    ASSERT_EQ(call(application, "create_cli_profile", R"({"name":"Work"})"), ok("null"));
    Sandbox::write(work() / ".credentials.json", "{}");
    Sandbox::write(work() / ".claude.json", R"({"emailAddress":"me@example.com"})");
    Sandbox::write(work() / "settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-old"}})");
    Sandbox::write(work() / "projects" / "-srv-app" / "old.jsonl", "{}\n");
  }

  stdfs::path work() const { return sandbox.cli_root() / "work"; }
  // What is left of the account "work" anywhere.
  std::vector<std::string> left_of_work() const {
    std::vector<std::string> left;
    for (const stdfs::path& path : {work(), sandbox.cli_root() / "launchers" / "work.sh",
                                    sandbox.cli_root() / "launchers" / "work.name"})
      if (stdfs::exists(stdfs::symlink_status(path))) left.push_back(path.filename());
    return left;
  }

  app::HeadlessApplication application;
};

struct Writer {
  const char* label;
  const char* command;
  std::string arguments;
  int hold;  // the hold of the account before the writing that the purge is to meet
};

const Writer k_writers[] = {
    {"a provider save", "set_cli_provider_config",
     R"({"name":"Work","config":{"auth_mode":"api_key","api_key":"sk-new"}})", 1},
    {"a launch, whose onboarding mark rewrites .claude.json", "launch_cli_profile", R"({"name":"Work"})", 1},
    {"a session copy into it, as it commits", "copy_cli_session",
     std::string(R"({"from":"Home","to":"Work","id":")") + k_id + "\"}", 2},
};

}  // namespace

TEST_F(PurgeDuringWrites, InOneProcessThePurgeWaitsForTheWriterAndRemovesTheAccountWhole) {
  for (const Writer& writer : k_writers) {
    SCOPED_TRACE(writer.label);
    make_work();
    support::TurnWaits waits(sandbox.cli_root() / "launchers" / "accounts");
    Pending purge;
    StopWriter stop(work(), writer.hold, [&] {
      // As the window runs it: the delete is dispatched while the writer holds its account.
      app::dispatch_command(application, "delete_cli_profile",
                            app::Arguments::from_json(R"({"name":"Work","purge":true})").value(),
                            [&](app::Reply reply) {
                              // Told first: once the answer is in, the round may end, and `waits`
                              // with it.
                              waits.notify();
                              purge.answer(std::move(reply));
                            });
      EXPECT_TRUE(waits.wait_until(1, [&] { return purge.answered(); })) << "the purge did not wait for the writer";
    });
    std::string written = call(application, writer.command, writer.arguments);
    EXPECT_TRUE(stop.stopped());
    EXPECT_TRUE(written.starts_with("ok:")) << written;
    EXPECT_EQ(purge.text(), ok("null"));
    EXPECT_EQ(left_of_work(), std::vector<std::string>{});

    // A writer that comes after the purge finds no account, and makes no folder for it.
    EXPECT_EQ(call(application, writer.command, writer.arguments), err("No such CLI account: Work"));
    EXPECT_EQ(left_of_work(), std::vector<std::string>{});
  }
}

TEST_F(PurgeDuringWrites, APurgeByAnotherProcessWaitsForTheWriterToo) {
  make_work();
  pid_t purger = -1;
  int answer_fd = -1;
  StopWriter stop(work(), 1, [&] {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    purger = ::fork();
    if (purger == 0) {
      ::dup2(out[1], 1);
      ::execl(k_invoke.c_str(), k_invoke.c_str(), "delete_cli_profile", R"({"name":"Work","purge":true})", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    answer_fd = out[0];
    EXPECT_EQ(support::wait_until_waiting_or_ended(purger, sandbox.cli_root() / "launchers" / "accounts"), std::nullopt)
        << "the other process purged while the writer held the account";
  });
  engine::cli::ProviderConfig config{.auth_mode = "api_key", .api_key = "sk-new"};
  EXPECT_TRUE(engine::cli::set_provider_config("Work", config).has_value());
  ASSERT_TRUE(stop.stopped());
  ASSERT_GE(answer_fd, 0);
  // The other process goes on once this one has let go of the turn.
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(answer_fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(answer_fd);
  int status = -1;
  ASSERT_EQ(::waitpid(purger, &status, 0), purger);
  EXPECT_EQ(answer, "null\n");
  EXPECT_EQ(left_of_work(), std::vector<std::string>{});
}
