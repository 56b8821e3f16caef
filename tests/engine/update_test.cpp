#include "engine/update.h"

#include <gtest/gtest.h>

#include <chrono>

#include "loopback_https.h"
#include "sandbox.h"

using namespace engine::update;

namespace engine::update {
void PrintTo(const UpdateInfo& info, std::ostream* out) { *out << json::compact(to_json(info)); }
}  // namespace engine::update

// ---- Semantic versions ----

TEST(SemVerParse, ValidTexts) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"0.4.0", 0, 4, 0, {}, {}},
      {"1.2.3-0", 1, 2, 3, {"0"}, {}},
      {"1.2.3-0a.x-y", 1, 2, 3, {"0a", "x-y"}, {}},
      {"1.2.3+001.sha-5", 1, 2, 3, {}, {"001", "sha-5"}},
      {"1.0.0-rc.1+build.7", 1, 0, 0, {"rc", "1"}, {"build", "7"}},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, {"---RC-SNAPSHOT", "12", "9", "1--", "12"}, {"788"}},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(SemVerParse, InvalidTexts) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "V1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                           "1.2.03", "-1.2.3", "1.-2.3", "1..3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3-a.", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+\xc3\xa4", "1.2.3++x", "1.2.3+a+b",
                           "18446744073709551616.0.0", "1.2.x", "1.2.3\n"}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(SemVerOrder, PrecedenceChain) {
  // Each ranks strictly below the next.
  const char* chain[] = {"0.9.99",        "1.0.0-0",      "1.0.0-9",      "1.0.0-10",         "1.0.0-alpha",
                         "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",     "1.0.0-beta.11",
                         "1.0.0-rc.1",    "1.0.0",        "1.0.1",        "1.1.0",            "1.10.0",
                         "2.0.0",         "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto lower = SemVer::parse(chain[i]);
    auto higher = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(lower && higher) << chain[i] << " / " << chain[i + 1];
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
  }
}

TEST(SemVerOrder, LongNumericIdentifiersCompareByValue) {
  auto a = SemVer::parse("1.0.0-99999999999999999999");
  auto b = SemVer::parse("1.0.0-100000000000000000000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::less);
}

TEST(SemVerOrder, BuildMetadataTakesNoPart) {
  const std::pair<const char*, const char*> equal[] = {
      {"0.4.0+x", "0.4.0"}, {"0.4.0+a", "0.4.0+b"}, {"1.0.0-rc.1+1", "1.0.0-rc.1+2"}, {"1.2.3", "1.2.3"}};
  for (auto [a, b] : equal) {
    EXPECT_EQ(compare_precedence(*SemVer::parse(a), *SemVer::parse(b)), std::strong_ordering::equal) << a << " " << b;
    EXPECT_EQ(compare_precedence(*SemVer::parse(b), *SemVer::parse(a)), std::strong_ordering::equal) << b << " " << a;
  }
}

TEST(UpdateInfoJson, KeyOrder) {
  EXPECT_EQ(engine::json::compact(to_json(UpdateInfo{"0.5.0", "https://x/dl/a"})),
            R"({"version":"0.5.0","url":"https://x/dl/a"})");
}

// ---- The check against a loopback HTTPS server ----

namespace {

support::LoopbackHttps* g_server = nullptr;

}  // namespace

class UpdateCheck : public support::SandboxTest {
 protected:
  static void SetUpTestSuite() { g_server = new support::LoopbackHttps; }

  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(g_server->base().empty()) << "the test server did not start";
    // The loopback server must be reached directly, whatever proxy the machine names.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) sandbox.unset_env(name);
  }

  const std::string& base() const { return g_server->base(); }

  // Publishes a manifest under a name of this test and returns its address.
  std::string publish(const std::string& body) {
    std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                       std::to_string(m_published++) + ".json";
    for (char& ch : name)
      if (ch == '/') ch = '_';
    return g_server->publish("/dl/" + name, body);
  }

  Source source(const std::string& url) const {
    return Source{.manifest_url = url, .site_base = base(), .ca_file = g_server->ca()};
  }

  // The check's result and what it printed on standard error.
  std::pair<std::optional<UpdateInfo>, std::string> check(const std::string& current, const std::string& url) {
    ::testing::internal::CaptureStderr();
    auto got = check_from(current, source(url));
    return {got, ::testing::internal::GetCapturedStderr()};
  }

 private:
  int m_published = 0;
};

TEST_F(UpdateCheck, VersionDecidesWhetherAnUpdateIsOffered) {
  struct Case {
    const char* current;
    const char* offered;
    bool update;
  };
  const Case cases[] = {
      {"0.4.0", "0.4.1", true},
      {"0.4.0", "0.4.0", false},
      {"0.4.0", "0.3.9", false},
      {"0.4.0", "0.4.0+build.7", false},   // the same release again
      {"0.4.0+build.7", "0.4.0", false},
      {"0.4.0", "0.4.0-rc.1", false},
      {"0.4.0-rc.1", "0.4.0", true},
      {"0.4.0", "0.5.0-beta.1+exp.sha.5114f85", true},
      {"0.4.0", "v0.4.1", false},          // not a semantic version: nothing offered, nothing printed
      {"0.4", "0.4.1", false},
      {"v0.4.0", "0.4.1", false},
  };
  sandbox.unset_env("APPIMAGE");
  for (const auto& c : cases) {
    std::string download = base() + "/dl/lumivara_" + c.offered + ".deb";
    std::string url = publish(engine::json::compact(engine::json::Json{
        {"version", c.offered}, {"platforms", {{"linux-x86_64-deb", {{"url", download}}}}}}));
    auto [got, printed] = check(c.current, url);
    EXPECT_EQ(printed, "") << c.current << " -> " << c.offered;
    std::optional<UpdateInfo> expected;
    if (c.update) expected = UpdateInfo{c.offered, download};
    EXPECT_EQ(got, expected) << c.current << " -> " << c.offered;
  }
}

TEST_F(UpdateCheck, DownloadAddressMustLieOnTheSite) {
  struct Case {
    std::string entry_url;
    bool accepted;
  };
  std::string host_port = base().substr(std::string("https://").size());
  const Case cases[] = {
      {base() + "/dl/Lumivara-0.5.0.AppImage", true},
      {base() + "/", true},
      {"https://example.com/dl/Lumivara-0.5.0.AppImage", false},
      {"http://" + host_port + "/dl/Lumivara-0.5.0.AppImage", false},
      {base() + "9/dl/Lumivara-0.5.0.AppImage", false},  // another port that begins with the site's
      {base() + ".evil.example/dl/x", false},
      {base(), false},
      {"", false},
      // Addresses that begin with the base but lead elsewhere once dot segments are resolved.
      {base() + "/dl/site/../../elsewhere/x", false},
      {base() + "/dl/./x", false},
      {base() + "/dl/..", false},
      {base() + "/dl/%2e%2E/x", false},
      {base() + "/dl/%2fetc/x", false},
      {base() + "/dl/..%5cx", false},
      {base() + "/dl\\..\\x", false},
      {base() + "//elsewhere.example/x", false},
      {base() + "/dl//x", false},
      {base() + "/dl/a b", false},
      {base() + "/dl/a\nb", false},
      {"https://user@" + host_port + "/dl/x", false},
      // Dots inside names, and a query, are the site's own business.
      {base() + "/dl/Lumivara-0.5.0..AppImage?from=../x", true},
      {base() + "/dl/", true},
      {base() + "/dl/100%25.AppImage", true},
  };
  sandbox.unset_env("APPIMAGE");
  for (const auto& c : cases) {
    std::string url = publish(engine::json::compact(
        engine::json::Json{{"version", "0.5.0"}, {"platforms", {{"linux-x86_64-deb", {{"url", c.entry_url}}}}}}));
    auto [got, printed] = check("0.4.0", url);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(got, (UpdateInfo{"0.5.0", c.accepted ? c.entry_url : base()})) << c.entry_url;
  }
}

TEST_F(UpdateCheck, MissingAddressFallsBackToTheSite) {
  sandbox.unset_env("APPIMAGE");
  for (const char* manifest : {
           R"({"version": "0.5.0"})",
           R"({"version": "0.5.0", "platforms": {}})",
           R"({"version": "0.5.0", "platforms": null})",
           R"({"version": "0.5.0", "platforms": {"linux-x86_64-appimage": {"url": "@/dl/a.AppImage"}}})",
       }) {
    std::string body = manifest;
    if (auto at = body.find('@'); at != std::string::npos) body.replace(at, 1, base());
    auto [got, printed] = check("0.4.0", publish(body));
    EXPECT_EQ(printed, "") << manifest;
    EXPECT_EQ(got, (UpdateInfo{"0.5.0", base()})) << manifest;
  }
}

TEST_F(UpdateCheck, PlatformKeyFollowsAppImage) {
  std::string appimage = base() + "/dl/Lumivara.AppImage";
  std::string deb = base() + "/dl/lumivara.deb";
  std::string url = publish(engine::json::compact(
      engine::json::Json{{"version", "0.5.0"},
                         {"platforms", {{"linux-x86_64-appimage", {{"url", appimage}}}, {"linux-x86_64-deb", {{"url", deb}}}}}}));
  sandbox.unset_env("APPIMAGE");
  EXPECT_EQ(platform_key(), "linux-x86_64-deb");
  EXPECT_EQ(check("0.4.0", url).first, (UpdateInfo{"0.5.0", deb}));
  sandbox.set_env("APPIMAGE", "");
  EXPECT_EQ(platform_key(), "linux-x86_64-appimage");
  EXPECT_EQ(check("0.4.0", url).first, (UpdateInfo{"0.5.0", appimage}));
}

TEST_F(UpdateCheck, UnreadableManifestIsReported) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"platforms": {}})", "missing field `version`"},
      {R"({"version": 5})", "field `version`: invalid type: integer, expected a string"},
      {R"({"version": "0.5.0", "platforms": []})", "field `platforms`: invalid type: sequence, expected a map"},
      // An entry of another platform spoils the whole manifest.
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64-deb": {"url": "@/dl/a.deb"}, "windows-x86_64": {}}})",
       "missing field `url`"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64-deb": {"url": 1}}})",
       "field `url`: invalid type: integer, expected a string"},
      {R"({"version": "0.5.0", "platforms": {"linux-x86_64-deb": "x"}})",
       "invalid type: string, expected struct PlatformEntry"},
      {"<html>not json</html>", ""},
      {"", ""},
  };
  sandbox.unset_env("APPIMAGE");
  for (const auto& c : cases) {
    std::string body = c.body;
    if (auto at = body.find('@'); at != std::string::npos) body.replace(at, 1, base());
    auto [got, printed] = check("0.4.0", publish(body));
    EXPECT_EQ(got, std::nullopt) << c.body;
    EXPECT_TRUE(printed.starts_with("lumivara: update check skipped: ")) << printed;
    EXPECT_TRUE(printed.ends_with("\n")) << printed;
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
}

TEST_F(UpdateCheck, FailedRequestsAreReported) {
  struct Case {
    std::string url;
    const char* message;
  };
  const Case cases[] = {
      {base() + "/dl/no-such-manifest.json", "404"},
      {base() + "/status/500", "500"},
      {base() + "/status/418", "418"},
      // Redirects may not leave HTTPS.
      {base() + "/redirect?to=http://127.0.0.1:9/dl/latest.json", "Protocol \"http\""},
      {"http://127.0.0.1:9/dl/latest.json", "Protocol \"http\""},
      {"file:///etc/hostname", "Protocol \"file\""},
  };
  for (const auto& c : cases) {
    auto [got, printed] = check("0.4.0", c.url);
    EXPECT_EQ(got, std::nullopt) << c.url;
    EXPECT_TRUE(printed.starts_with("lumivara: update check skipped: ")) << printed;
    EXPECT_TRUE(printed.ends_with("\n")) << printed;
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
}

TEST_F(UpdateCheck, RedirectWithinHttpsIsFollowed) {
  sandbox.unset_env("APPIMAGE");
  std::string target = publish(R"({"version": "0.5.0"})");
  auto [got, printed] = check("0.4.0", base() + "/redirect?to=" + target);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(got, (UpdateInfo{"0.5.0", base()}));
}

TEST_F(UpdateCheck, UntrustedCertificateIsRefused) {
  // The public check trusts only the system's authorities, which never signed the test certificate.
  std::string url = publish(R"({"version": "0.5.0"})");
  ::testing::internal::CaptureStderr();
  auto got = check_for_update("0.4.0", url);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(printed.starts_with("lumivara: update check skipped: ")) << printed;
  EXPECT_NE(printed.find("certificate"), std::string::npos) << printed;
}

TEST_F(UpdateCheck, SilentServerTimesOut) {
  auto start = std::chrono::steady_clock::now();
  auto [got, printed] = check("0.4.0", base() + "/hang");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(printed.starts_with("lumivara: update check skipped: ")) << printed;
  EXPECT_NE(printed.find("timed out"), std::string::npos) << printed;
  // The limit is five seconds for the whole exchange.
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 7.0);
}
