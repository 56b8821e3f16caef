#include "app/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/common/atomic_write.h"
#include "engine/platform.h"
#include "file_size_limit.h"
#include "loopback_https.h"
#include "recording_application.h"
#include "sandbox.h"
#include "temporaries.h"

namespace stdfs = std::filesystem;
using namespace support::commands;

namespace {

// Runs a shell command line with the host's tools, outside the sandbox's PATH.
int host(const std::string& command) {
  return std::system(("PATH='" + support::k_host_path + "' sh -c '" + command + "' >/dev/null 2>&1").c_str());
}

std::string in_quotes(const stdfs::path& path) { return "\"" + path.string() + "\""; }

// Two key pairs made with minisign for this run: the one the build trusts and another.
struct Keys {
  stdfs::path dir;
  std::string trusted_pubkey;  // Base64 of the public-key file
  std::string trusted_id, other_id;
};

support::LoopbackHttps* g_server = nullptr;
Keys* g_keys = nullptr;

// The identifier that minisign wrote into the public key's comment line, in the 16 digits the
// application shows: minisign drops leading zeros.
std::string key_id_of(const stdfs::path& pub) {
  std::string comment = support::Sandbox::read(pub);
  comment = comment.substr(0, comment.find('\n'));
  std::string id = comment.substr(comment.rfind(' ') + 1);
  return std::string(16 - std::min<size_t>(id.size(), 16), '0') + id;
}

enum class Key { Trusted, Other };
enum class Form { Prehashed, Legacy };

// The text of a minisign signature file over `bytes`.
std::string sign(const std::string& bytes, Key key, Form form, const std::string& comment) {
  stdfs::path file = g_keys->dir / "to-sign";
  stdfs::path signature = g_keys->dir / "to-sign.minisig";
  support::Sandbox::write(file, bytes);
  stdfs::path secret = g_keys->dir / (key == Key::Trusted ? "trusted.key" : "other.key");
  std::string command = "minisign -S -s " + in_quotes(secret) + " -m " + in_quotes(file) + " -x " +
                        in_quotes(signature) + " -t " + in_quotes(comment) + (form == Form::Legacy ? " -l" : "");
  EXPECT_EQ(host(command), 0) << command;
  return support::Sandbox::read(signature);
}

// What a published update differs in from a good one.
struct Publish {
  std::string version = "0.5.0";
  Key key = Key::Trusted;
  Form form = Form::Prehashed;
  bool sign_other_bytes = false;
  std::optional<std::string> comment;  // trusted, in place of "lumivara <version>"
  bool alter_trusted_comment = false;
  std::string url;        // of the package, when not the published one
  std::string url_query;  // added to the published package's address
  std::string signature;  // in place of a real one
  size_t package_size = 0;
};

}  // namespace

class SelfUpdate : public support::SandboxTest {
 protected:
  static void SetUpTestSuite() {
    g_server = new support::LoopbackHttps;
    g_keys = new Keys;
    std::string pattern = "/tmp/lumivara-keys-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    g_keys->dir = pattern;
    for (const char* name : {"trusted", "other"}) {
      stdfs::path pub = g_keys->dir / (std::string(name) + ".pub");
      stdfs::path key = g_keys->dir / (std::string(name) + ".key");
      ASSERT_EQ(host("minisign -G -W -p " + in_quotes(pub) + " -s " + in_quotes(key)), 0)
          << "minisign could not make a key";
    }
    ASSERT_EQ(
        host("base64 -w0 " + in_quotes(g_keys->dir / "trusted.pub") + " > " + in_quotes(g_keys->dir / "trusted.b64")),
        0);
    g_keys->trusted_pubkey = support::Sandbox::read(g_keys->dir / "trusted.b64");
    g_keys->trusted_id = key_id_of(g_keys->dir / "trusted.pub");
    g_keys->other_id = key_id_of(g_keys->dir / "other.pub");
  }

  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
    std::error_code ec;
    if (g_keys) stdfs::remove_all(g_keys->dir, ec);
    delete g_keys;
    g_keys = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(g_server->base().empty()) << "the test server did not start";
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) sandbox.unset_env(name);
    sandbox.write(image(), "old image");
    ASSERT_EQ(::chmod(image().c_str(), 0751), 0);
    sandbox.set_env("APPIMAGE", image().string());
  }

  stdfs::path image() const { return sandbox.root() / "apps" / "Lumivara-x86_64.AppImage"; }

  static std::string base() { return g_server->base(); }

  // Where this test's feed and package live on the server.
  std::string folder() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return "/dl/" + name;
  }

  app::self_update::Settings settings() {
    return {.feed_url = base() + folder() + "/update.json",
            .site_base = base(),
            .pubkey = g_keys->trusted_pubkey,
            .current_version = "0.4.0",
            .ca_file = g_server->ca()};
  }

  // A fresh application whose updates come from this test's feed.
  std::unique_ptr<support::RecordingApplication> application(std::optional<size_t> max_package_bytes = std::nullopt) {
    auto made = std::make_unique<support::RecordingApplication>();
    auto s = settings();
    if (max_package_bytes) s.max_package_bytes = *max_package_bytes;
    made->set_update_settings(s);
    return made;
  }

  // Publishes a package, its signature and the feed naming them; returns the package's bytes.
  std::string publish(const Publish& p = {}) {
    std::string package = "new image " + p.version + " " + std::to_string(++m_published);
    package.resize(std::max(package.size(), p.package_size), '#');
    std::string url = g_server->publish(folder() + "/Lumivara-" + p.version + "-x86_64.AppImage", package);
    std::string signature = p.signature;
    if (signature.empty()) {
      signature = sign(p.sign_other_bytes ? package + "!" : package, p.key, p.form,
                       p.comment.value_or("lumivara " + p.version));
      if (p.alter_trusted_comment) signature.replace(signature.find("lumivara "), 9, "LUMIVARA ");
    }
    engine::json::Json feed{{"version", p.version},
                            {"notes", "Fixes"},
                            {"pub_date", "2025-05-01T10:00:00Z"},
                            {"url", p.url.empty() ? url + p.url_query : p.url},
                            {"signature", signature}};
    g_server->publish(folder() + "/update.json", engine::json::compact(feed));
    return package;
  }

  // The requests since the last call, this test's folder left out.
  std::vector<std::string> new_requests() {
    auto all = g_server->requests();
    std::vector<std::string> out(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
    m_seen = all.size();
    for (auto& path : out)
      if (path.starts_with(folder())) path = path.substr(folder().size());
    return out;
  }

  // The image is as SetUp made it, and nothing was left beside it.
  void expect_old_image() {
    EXPECT_EQ(sandbox.read(image()), "old image");
    EXPECT_EQ(stdfs::status(image()).permissions(), static_cast<stdfs::perms>(0751));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(image().parent_path()), stdfs::directory_iterator()), 1);
  }

  void expect_new_image(const std::string& package) {
    EXPECT_EQ(sandbox.read(image()), package);
    EXPECT_EQ(stdfs::status(image()).permissions(), static_cast<stdfs::perms>(0751));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(image().parent_path()), stdfs::directory_iterator()), 1);
  }

  // The error text of a `prepare_update` that failed, for a test that looks at how it begins.
  static std::string prepare_error(app::Application& app) {
    const std::string reply = call(app, "prepare_update");
    EXPECT_TRUE(reply.starts_with("err:")) << reply;
    auto text = engine::json::Json::parse(reply.substr(reply.find(':') + 1), nullptr, false);
    return text.is_string() ? text.get<std::string>() : reply;
  }

 private:
  int m_published = 0;
  size_t m_seen = 0;
};

TEST_F(SelfUpdate, GoodPackageIsStagedOnceAndInstalledOnExit) {
  for (Form form : {Form::Prehashed, Form::Legacy}) {
    SCOPED_TRACE(form == Form::Prehashed ? "prehashed" : "legacy");
    auto app = application();
    std::string package = publish({.form = form});
    (void)new_requests();
    EXPECT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
    EXPECT_EQ(new_requests(), (std::vector<std::string>{"/update.json", "/Lumivara-0.5.0-x86_64.AppImage"}));
    // Kept in memory until the application ends.
    expect_old_image();

    EXPECT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
    EXPECT_EQ(new_requests(), std::vector<std::string>{});

    app::self_update::install_on_exit(*app);
    expect_new_image(package);
    EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));
    EXPECT_EQ(app->actions(), std::vector<std::string>{});
    sandbox.write(image(), "old image");
  }
}

TEST_F(SelfUpdate, RefusedPackagesLeaveTheImageAlone) {
  std::string host_port = base().substr(std::string("https://").size());
  struct Case {
    const char* what;
    Publish publish;
    std::string error;
    bool downloaded;
  };
  std::vector<Case> cases = {
      {"bad signature",
       {.sign_other_bytes = true},
       "The update was refused: the signature does not match the file",
       true},
      {"legacy bad signature",
       {.form = Form::Legacy, .sign_other_bytes = true},
       "The update was refused: the signature does not match the file",
       true},
      {"wrong key",
       {.key = Key::Other},
       "The update was refused: the signature was made with the key " + g_keys->other_id +
           ", not with the trusted key " + g_keys->trusted_id,
       true},
      {"changed trusted comment",
       {.alter_trusted_comment = true},
       "The update was refused: the signature's trusted comment has been altered",
       true},
      // A package genuinely signed for another release may not pass for this one.
      {"signed for an older version",
       {.comment = "lumivara 0.3.0"},
       "The update was refused: it is signed as version 0.3.0, not 0.5.0",
       true},
      {"signed for a longer version", {.comment = "lumivara 0.5.0.1"},
       "The update was refused: it is signed as version 0.5.0.1, not 0.5.0", true},
      {"signed without a version", {.comment = "version 0.5.0"},
       "The update was refused: its signature names no version", true},
      {"signed with the bare name", {.comment = "lumivara"}, "The update was refused: its signature names no version",
       true},
      // The address is on the site, but the redirect would leave any check behind.
      {"redirect",
       {.url = base() + "/redirect?to=" + base() + folder() + "/Lumivara-0.5.0-x86_64.AppImage"},
       "Could not download the update: the server answered with a redirect (HTTP status 302), which is not followed",
       true},
      {"redirect to another host",
       {.url = base() + "/redirect?to=https://localhost:" + host_port.substr(host_port.find(':') + 1) + folder() +
               "/Lumivara-0.5.0-x86_64.AppImage"},
       "Could not download the update: the server answered with a redirect (HTTP status 302), which is not followed",
       true},
      {"oversized",
       {.package_size = 64 * 1024},
       "Could not download the update: the answer is larger than 16384 bytes",
       true},
      {"oversized without a length",
       {.url_query = "?nolength", .package_size = 64 * 1024},
       "Could not download the update: the answer is larger than 16384 bytes",
       true},
      {"not a signature",
       {.signature = "untrusted comment: x\nnot base64\n"},
       "The update's signature is unreadable: the signature is not a minisign signature file",
       false},
  };
  // Addresses that are not under the site, or lead elsewhere once dot segments are resolved.
  for (const std::string& url : {"http://" + host_port + "/dl/Lumivara-0.5.0-x86_64.AppImage",
                                 base() + ".example.org/dl/Lumivara.AppImage",
                                 "https://lumivara@" + host_port + "/dl/Lumivara.AppImage",
                                 base() + "/dl/site/../../elsewhere/Lumivara.AppImage",
                                 base() + "/dl/%2e%2E/elsewhere/Lumivara.AppImage",
                                 base() + "//elsewhere/Lumivara.AppImage",
                                 base() + "/dl\\..\\elsewhere/Lumivara.AppImage"})
    cases.push_back({"off the site", {.url = url}, "The update package is not offered from " + base() + ": " + url,
                     false});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.publish.url);
    sandbox.write(image(), "old image");
    auto app = application(16 * 1024);
    publish(c.publish);
    (void)new_requests();
    EXPECT_EQ(call(*app, "prepare_update"), err(c.error));
    auto requests = new_requests();
    EXPECT_EQ(requests.size(), c.downloaded ? 2u : 1u);
    expect_old_image();
    EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));
    app::self_update::install_on_exit(*app);
    expect_old_image();
  }
}

TEST_F(SelfUpdate, StagedVersionNotAboveTheRunningOneIsNeverInstalled) {
  auto stage = [](app::Application& app, const std::string& version) {
    app.pending_update().stage({.update = {.version = version}, .package = "package of " + version});
  };
  auto app = application();
  stage(*app, "0.4.0");
  EXPECT_EQ(call(*app, "restart_to_update"),
            err("Could not install the update: version 0.4.0 is not newer than the running version 0.4.0"));
  EXPECT_EQ(app->actions(), std::vector<std::string>{});
  expect_old_image();

  stage(*app, "0.3.0");
  testing::internal::CaptureStderr();
  app::self_update::install_on_exit(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lumivara: update install on quit failed: Could not install the update: version 0.3.0 is not newer than "
            "the "
            "running version 0.4.0\n");
  expect_old_image();
}

TEST_F(SelfUpdate, LeftoversOfAnInterruptedInstallGoBeforeTheNextDownload) {
  const stdfs::path folder = image().parent_path();
  // A write under way beside the image, however long it has waited: its writer holds it.
  auto under_way = engine::fs::AtomicFile::create(folder / "other.AppImage");
  ASSERT_TRUE(under_way.has_value()) << under_way.error();
  stdfs::last_write_time(under_way->temp_path(), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  // What crashed installs left, however young.
  const stdfs::path crashed = support::abandoned_temporary(folder, support::Leftover::File, std::string(4096, '#'));
  const stdfs::path crashed_folder = support::abandoned_temporary(folder, support::Leftover::Folder);
  // Files of the user's that only look like temporaries.
  const stdfs::path looks_alike = folder / ".lumivara-tmp-4242-3";
  sandbox.write(looks_alike, "");
  const stdfs::path other = folder / "notes.lumivara-tmp-1-3";
  sandbox.write(other, "");

  auto app = application();
  publish({.version = "0.4.0"});
  EXPECT_EQ(call(*app, "prepare_update"), ok("null"));
  EXPECT_FALSE(stdfs::exists(crashed));
  EXPECT_FALSE(stdfs::exists(crashed_folder));
  EXPECT_TRUE(stdfs::exists(under_way->temp_path()));
  EXPECT_TRUE(stdfs::exists(looks_alike));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_EQ(sandbox.read(image()), "old image");
}

TEST_F(SelfUpdate, RelabelledSignatureIsRefused) {
  // A prehashed signature presented as a plain one signs a hash, not the package.
  std::string signature = sign("anything", Key::Trusted, Form::Prehashed, "c");
  size_t line = signature.find('\n') + 1;
  ASSERT_EQ(signature.substr(line, 2), "RU");  // "ED"
  signature.replace(line, 2, "RW");            // "Ed"
  auto app = application();
  publish({.signature = signature});
  EXPECT_EQ(call(*app, "prepare_update"), err("The update was refused: the signature does not match the file"));
  expect_old_image();
}

TEST_F(SelfUpdate, NothingToUpdateAnswersNullWithoutStaging) {
  struct Case {
    const char* what;
    std::optional<std::string> appimage;  // APPIMAGE, "@" for the image
    std::string pubkey = "@";             // "@" for the trusted key
    std::string version = "0.5.0";
    size_t requests = 0;
  };
  sandbox.write(sandbox.root() / "apps" / "folder" / "x", "");
  stdfs::create_symlink(image(), sandbox.root() / "link.AppImage");
  const Case cases[] = {
      {"not an AppImage", std::nullopt},
      {"empty APPIMAGE", ""},
      {"relative APPIMAGE", "apps/Lumivara-x86_64.AppImage"},
      {"missing image", (sandbox.root() / "apps" / "gone.AppImage").string()},
      {"a folder", (sandbox.root() / "apps" / "folder").string()},
      {"a link", (sandbox.root() / "link.AppImage").string()},
      {"no key in this build", "@", ""},
      {"same version", "@", "@", "0.4.0", 1},
      {"older version", "@", "@", "0.3.9", 1},
      {"pre-release of the current one", "@", "@", "0.4.0-rc.1", 1},
      {"not a semantic version", "@", "@", "v0.5.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.appimage)
      sandbox.set_env("APPIMAGE", *c.appimage == "@" ? image().string() : *c.appimage);
    else
      sandbox.unset_env("APPIMAGE");
    auto app = std::make_unique<support::RecordingApplication>();
    auto s = settings();
    if (c.pubkey != "@") s.pubkey = c.pubkey;
    app->set_update_settings(s);
    publish({.version = c.version});
    (void)new_requests();
    EXPECT_EQ(call(*app, "prepare_update"), ok("null"));
    EXPECT_EQ(new_requests().size(), c.requests);
    sandbox.set_env("APPIMAGE", image().string());
    EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));
    EXPECT_EQ(sandbox.read(image()), "old image");
  }
}

TEST_F(SelfUpdate, FeedAndKeyFailuresAreTheAnswer) {
  struct Case {
    const char* what;
    std::string feed;  // published as the feed; empty for none
    std::string pubkey = "@";
    bool trust_server = true;
    std::string error;  // the beginning of the answer
  };
  const Case cases[] = {
      {"no feed", "", "@", true, "Could not read the update feed: HTTP status 404 for " + base()},
      {"not JSON", "<html>", "@", true, "The update feed is unreadable: "},
      {"no signature", R"({"version":"0.5.0","url":"x"})", "@", true,
       "The update feed is unreadable: missing field `signature`"},
      {"untrusted server", R"({"version":"0.5.0"})", "@", false, "Could not read the update feed: "},
      {"key not Base64", R"({"version":"0.5.0"})", "not base64!", true,
       "The update key of this build is unusable: the public key is not valid Base64"},
      {"key line cut short", R"({"version":"0.5.0"})", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRCg==", true,
       "The update key of this build is unusable: the public key line is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = std::make_unique<support::RecordingApplication>();
    auto s = settings();
    std::string feed = folder() + "/feed-" + std::to_string(&c - cases) + ".json";
    s.feed_url = base() + feed;
    if (!c.feed.empty()) g_server->publish(feed, c.feed);
    if (c.pubkey != "@") s.pubkey = c.pubkey;
    if (!c.trust_server) s.ca_file.reset();
    app->set_update_settings(s);
    std::string error = prepare_error(*app);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));
  }
}

TEST_F(SelfUpdate, RestartInstallsStartsTheNewImageAndQuits) {
  auto app = application();
  std::string package = publish();
  ASSERT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
  EXPECT_EQ(call(*app, "restart_to_update"), ok("null"));
  EXPECT_EQ(app->actions(),
            (std::vector<std::string>{"release_bus_name", "start_detached " + image().string(), "quit"}));
  expect_new_image(package);
  // The exit event that follows finds nothing left to install.
  sandbox.write(image(), "after restart");
  app::self_update::install_on_exit(*app);
  EXPECT_EQ(sandbox.read(image()), "after restart");
}

TEST_F(SelfUpdate, ApplicationWithoutAWindowRefusesToRestartAndInstallsNothing) {
  app::HeadlessApplication headless;
  headless.set_update_settings(settings());
  publish();
  ASSERT_EQ(call(headless, "prepare_update"), ok(R"("0.5.0")"));
  const std::string refused =
      err("Restarting into an update needs the Lumivara window; this run has none, so nothing was installed.");
  EXPECT_EQ(call(headless, "restart_to_update"), refused);
  expect_old_image();
  EXPECT_EQ(headless.pending_update().staged_version(), "0.5.0");
  EXPECT_EQ(headless.actions(), std::vector<std::string>{});
  // Also with nothing staged: no download would make a restart possible.
  (void)headless.pending_update().take();
  EXPECT_EQ(call(headless, "restart_to_update"), refused);
}

TEST_F(SelfUpdate, RestartWhoseStartFailsKeepsTheApplication) {
  auto app = application();
  std::string package = publish();
  ASSERT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
  app->set_start_failure("Exec format error");
  EXPECT_EQ(call(*app, "restart_to_update"),
            err("The update is installed but the new version could not be started: Exec format error"));
  EXPECT_EQ(app->actions(),
            (std::vector<std::string>{"release_bus_name", "start_detached " + image().string(), "reclaim_bus_name"}));
  expect_new_image(package);
  EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));
}

TEST_F(SelfUpdate, FailedInstallKeepsTheOldImageAndDropsTheUpdate) {
  // The package does not fit, as on a full disk.
  auto app = application();
  publish({.package_size = 64 << 10});
  ASSERT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
  {
    support::FileSizeLimit limit(4096);
    EXPECT_EQ(call(*app, "restart_to_update"), err("Could not install the update: File too large"));
  }
  EXPECT_EQ(app->actions(), std::vector<std::string>{});
  expect_old_image();
  EXPECT_EQ(call(*app, "restart_to_update"), err("No update has been downloaded"));

  ASSERT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
  testing::internal::CaptureStderr();
  {
    support::FileSizeLimit limit(4096);
    app::self_update::install_on_exit(*app);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "lumivara: update install on quit failed: Could not install the update: File too large\n");
  expect_old_image();

  // An image that can no longer be replaced is not written either.
  ASSERT_EQ(call(*app, "prepare_update"), ok(R"("0.5.0")"));
  sandbox.set_env("APPIMAGE", "Lumivara-x86_64.AppImage");
  EXPECT_EQ(call(*app, "restart_to_update"),
            err("Could not install the update: APPIMAGE does not name an AppImage that can be replaced"));
  expect_old_image();
}

TEST_F(SelfUpdate, ImageInAFolderThisUserMayNotChangeIsNotAnUpdateTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may change every folder";
  stdfs::path folder = image().parent_path();
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  EXPECT_EQ(app::self_update::replaceable_appimage(), std::nullopt);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(app::self_update::replaceable_appimage(), image());
}
