// The CLI side's HTTPS requests through curl: request files, the status split, live usage, the
// model directory and the provider probe, against a loopback server and a fake curl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "engine/cli/cli.h"
#include "engine/common/build_config.h"
#include "engine/common/text.h"
#include "loopback_http.h"
#include "sandbox.h"

using namespace engine::cli;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

class CurlTest : public support::SandboxTest {
 protected:
  void SetUp() override {
    // The loopback server must be reached directly, whatever proxy the machine names.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      sandbox.unset_env(name);
    sandbox.use_real("cp");
    sandbox.use_real("stat");
    ASSERT_TRUE(create("Work"));
  }

  void credentials(const std::string& text) { Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", text); }
  void token(const std::string& value) {
    credentials(engine::json::Json{{"claudeAiOauth", {{"accessToken", value}}}}.dump());
  }

  // A curl that copies its request file (and its mode) aside, numbered from 0, then answers
  // `output` and exits with `status`.
  void fake_curl(const std::string& output, int status = 0, const std::string& stderr_text = "") {
    std::string keep = (sandbox.root() / "captured").string();
    stdfs::create_directories(keep);
    sandbox.fake("curl", FakeSpec{.stdout_text = output,
                                  .stderr_text = stderr_text,
                                  .script = "n=$(( $(ls '" + keep + "' | wc -l) / 2 )); cp \"$2\" '" + keep +
                                            "'/request-$n; stat -c %a \"$2\" > '" + keep + "'/mode-$n; exit " +
                                            std::to_string(status)});
    sandbox.use_real("ls");
    sandbox.use_real("wc");
  }
  std::string captured(int n = 0) const { return Sandbox::read(sandbox.root() / "captured" / ("request-" + std::to_string(n))); }
  std::string captured_mode(int n = 0) const {
    return engine::text::trimmed(Sandbox::read(sandbox.root() / "captured" / ("mode-" + std::to_string(n))));
  }

  // What is left in the temporary directory.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(sandbox.tmp())) out.push_back(entry.path().filename());
    return out;
  }

  std::string error_of(const auto& result) const { return result ? std::string("(succeeded)") : result.error(); }
};

const std::string k_write_out = "write-out = \"HTTP_STATUS:%{http_code}\"\n";

}  // namespace

TEST(SplitStatus, MarkerAndNumber) {
  struct Case {
    const char* output;
    uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {R"({"a":1}HTTP_STATUS:200)", 200, R"({"a":1})"},
      {"keeps HTTP_STATUS:1 insideHTTP_STATUS:204", 204, "keeps HTTP_STATUS:1 inside"},
      {"no marker at all", 0, "no marker at all"},
      {"bHTTP_STATUS: +201 \n", 201, "b"},
      {"bHTTP_STATUS:65535", 65535, "b"},
      {"bHTTP_STATUS:65536", 0, "b"},
      {"bHTTP_STATUS:abc", 0, "b"},
      {"bHTTP_STATUS:-1", 0, "b"},
      {"bHTTP_STATUS:", 0, "b"},
      {"bHTTP_STATUS:+", 0, "b"},
      {"bHTTP_STATUS:20 0", 0, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(split_status(c.output), HttpAnswer(c.status, c.body));
  }
}

TEST(CurlQuote, EscapesAndRefuses) {
  EXPECT_EQ(curl_quote(R"(a"b\c)", "URL"), R"("a\"b\\c")");
  EXPECT_EQ(curl_quote("", "URL"), R"("")");
  for (const char* bad : {"a\nb", "a\rb", "a\tb", "a\x7f", "a\xc2\x85"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(curl_quote(bad, "API key").error(), "The API key cannot contain line breaks or control characters.");
  }
}

TEST_F(CurlTest, ServiceRequestFilesAndArguments) {
  token(R"(to"k\en)");
  struct Case {
    const char* kind;
    const char* first_header;
    const char* path;
  };
  const Case cases[] = {{"usage", "Content-Type: application/json", "/api/oauth/usage"},
                        {"models", "anthropic-version: 2023-06-01", "/v1/models"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fake_curl(R"({"five_hour":{"utilization":12.4},"data":[]}HTTP_STATUS:200)");
    if (std::string(c.kind) == "usage") {
      auto reading = fetch_live_usage("Work");
      ASSERT_TRUE(reading) << reading.error();
      EXPECT_EQ(reading->session_pct, 12u);
      EXPECT_TRUE(reading->fetched_at.has_value());
    } else {
      auto models = fetch_available_models("work");
      ASSERT_TRUE(models) << models.error();
      EXPECT_TRUE(models->empty());
    }
    auto calls = sandbox.calls("curl");
    ASSERT_EQ(calls.size(), 1u);
    auto args = calls[0].args();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-K");
    EXPECT_EQ(args[2], "--max-time");
    EXPECT_EQ(args[3], "8");
    stdfs::path file = args[1];
    EXPECT_EQ(file.parent_path(), sandbox.tmp());
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(std::string("lumivara-") + c.kind + "-" + std::to_string(getpid()) +
                                            "-work-[0-9]+\\.curlcfg")))
        << file;
    EXPECT_EQ(captured(n), std::string("silent\nshow-error\nheader = \"") + c.first_header +
                               "\"\nheader = \"Authorization: Bearer to\\\"k\\\\en\"\nurl = \"" +
                               engine::build::k_service_api_base + c.path + "\"\n" + k_write_out);
    EXPECT_EQ(captured_mode(n), "600");
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    // The secret is only ever in the file.
    for (const auto& arg : calls[0].argv) EXPECT_EQ(arg.find("to\"k"), std::string::npos);
    ++n;
  }
}

TEST_F(CurlTest, ProbeRequestFile) {
  fake_curl("HTTP_STATUS:404");
  auto answer = curl_probe("https://example.com:8443/v1/messages", std::string("k\"1"), std::string("{}"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, HttpAnswer(404, ""));
  auto args = sandbox.calls("curl")[0].args();
  EXPECT_EQ(args[3], "10");
  EXPECT_TRUE(std::regex_match(stdfs::path(args[1]).filename().string(),
                               std::regex("lumivara-probe-" + std::to_string(getpid()) +
                                          "-httpsexamplecom8443v1mes-[0-9]+\\.curlcfg")))
      << args[1];
  EXPECT_EQ(captured(0), "silent\nshow-error\n"
                         "proto = \"=http,https\"\nproto-redir = \"=http,https\"\n"
                         "url = \"https://example.com:8443/v1/messages\"\n"
                         "header = \"Content-Type: application/json\"\nheader = \"anthropic-version: 2023-06-01\"\n"
                         "header = \"Authorization: Bearer k\\\"1\"\nheader = \"x-api-key: k\\\"1\"\n"
                         "data = \"{}\"\n" +
                             k_write_out);
  EXPECT_EQ(captured_mode(0), "600");

  ASSERT_TRUE(curl_probe("http://h/", std::nullopt, std::nullopt));
  EXPECT_TRUE(std::regex_match(stdfs::path(sandbox.calls("curl")[1].args()[1]).filename().string(),
                               std::regex("lumivara-probe-[0-9]+-httph-[0-9]+\\.curlcfg")));
  EXPECT_EQ(captured(1), "silent\nshow-error\nproto = \"=http,https\"\nproto-redir = \"=http,https\"\n"
                         "url = \"http://h/\"\nheader = \"Content-Type: application/json\"\n"
                         "header = \"anthropic-version: 2023-06-01\"\n" +
                             k_write_out);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CurlTest, LiveUsageAnswersFromALoopbackServer) {
  support::LoopbackHttp server;
  ASSERT_FALSE(server.base().empty()) << "the loopback server did not start";
  token(R"(se"cr\et)");
  std::string long_body = "  " + std::string(199, 'a') + "\u00e9" + std::string(1000, 'b') + "  ";
  std::string euro_body = std::string(199, 'c') + "\u20ac\u20ac";
  struct Case {
    int status;
    std::string body;
    std::string usage_error;  // empty: a reading
  };
  const Case cases[] = {
      {200, R"({"five_hour":{"utilization":63.5},"limits":[{"kind":"weekly_all","percent":41}]})", ""},
      {401, "token expired, whatever", "AUTH_EXPIRED"},
      {401, "", "AUTH_EXPIRED"},
      {302, R"({"five_hour":{"utilization":1}})", R"(Usage fetch failed (HTTP 302): {"five_hour":{"utilization":1}})"},
      {503, " down \n", "Usage fetch failed (HTTP 503): down"},
      {500, long_body, "Usage fetch failed (HTTP 500): " + std::string(199, 'a') + "\u00e9"},
      {500, euro_body, "Usage fetch failed (HTTP 500): " + std::string(199, 'c') + "\u20ac"},
      {204, "", "Unexpected response: "},
      {200, "not json", "Unexpected response: not json"},
      {200, " " + long_body, "Unexpected response: " + std::string(199, 'a') + "\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    server.route("GET", "/api/oauth/usage", c.status, c.body);
    auto reading = fetch_live_usage_at("Work", server.base());
    if (c.usage_error.empty()) {
      ASSERT_TRUE(reading) << reading.error();
      EXPECT_EQ(reading->session_pct, 64u);
      EXPECT_EQ(reading->weekly_pct, 41u);
    } else {
      EXPECT_EQ(error_of(reading), c.usage_error);
      EXPECT_TRUE(engine::text::is_valid_utf8(error_of(reading)));
    }
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/oauth/usage");
  EXPECT_EQ(requests[0]["headers"]["authorization"], R"(Bearer se"cr\et)");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
}

TEST_F(CurlTest, ModelDirectoryFromALoopbackServer) {
  support::LoopbackHttp server;
  ASSERT_FALSE(server.base().empty());
  token("tok");
  server.route("GET", "/v1/models", 200,
               R"({"data":[{"type":"model"},{"id":"a"},{"id":"b","display_name":"Bee"},{"id":5},"x",)"
               R"({"id":"c","display_name":7}]})");
  auto models = fetch_available_models_at("Work", server.base());
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, (std::vector<ProviderModel>{{"a", std::nullopt}, {"b", "Bee"}, {"c", std::nullopt}}));
  auto request = server.requests().back();
  EXPECT_EQ(request["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer tok");

  server.route("GET", "/v1/models", 200, R"({"models":[]})");
  EXPECT_EQ(fetch_available_models_at("Work", server.base()), std::vector<ProviderModel>{});
  server.route("GET", "/v1/models", 200, R"([{"id":"a"}])");
  EXPECT_EQ(fetch_available_models_at("Work", server.base()), std::vector<ProviderModel>{});

  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {401, "{}", "AUTH_EXPIRED"},
      {404, "missing", "Model list fetch failed (HTTP 404): missing"},
      {301, "{\"data\":[]}", "Model list fetch failed (HTTP 301): {\"data\":[]}"},
      {200, "<html>", "Unexpected response: <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("GET", "/v1/models", c.status, c.body);
    EXPECT_EQ(error_of(fetch_available_models_at("Work", server.base())), c.error);
  }
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CurlTest, FailedRunsAndAnswersWithoutAMarker) {
  token("tok");
  fake_curl("partial", 7, "curl: (7) Failed to connect\n");
  EXPECT_EQ(error_of(fetch_live_usage("Work")), "Usage fetch failed: partialcurl: (7) Failed to connect");
  EXPECT_EQ(error_of(fetch_available_models("Work")), "Model list fetch failed: partialcurl: (7) Failed to connect");
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // Without the status marker there is no 2xx status, so the output is never taken for an answer.
  fake_curl(R"({"five_hour":{"utilization":5}})");
  EXPECT_EQ(error_of(fetch_live_usage("Work")), R"(Usage fetch failed (HTTP 0): {"five_hour":{"utilization":5}})");
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // No curl at all: neither the fake nor the real one.
  stdfs::remove(sandbox.bin() / "curl");
  stdfs::remove(sandbox.root() / "tools" / "curl");
  auto missing = fetch_live_usage("Work");
  EXPECT_EQ(error_of(missing), "Usage fetch failed: No such file or directory");
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CurlTest, CredentialProblemsStopBeforeCurl) {
  fake_curl("{}HTTP_STATUS:200");
  const std::string usage_none = "This account has no OAuth access token (API-key accounts have no Claude usage cap).";
  const std::string models_none =
      "This account has no OAuth access token (API-key accounts have no Anthropic model directory to query).";
  EXPECT_EQ(error_of(fetch_live_usage("Nobody")), "No stored credentials for this account.");
  EXPECT_EQ(error_of(fetch_live_usage("Work")), "No stored credentials for this account.");
  for (const char* text : {R"({})", R"({"claudeAiOauth":{}})", R"({"claudeAiOauth":{"accessToken":5}})",
                           R"({"claudeAiOauth":"x"})", R"([])"}) {
    SCOPED_TRACE(text);
    credentials(text);
    EXPECT_EQ(error_of(fetch_live_usage("Work")), usage_none);
    EXPECT_EQ(error_of(fetch_available_models("Work")), models_none);
  }
  credentials("{not json");
  auto broken = fetch_live_usage("Work");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_NE(broken.error(), usage_none);

  // A token that would break the request file is refused before any file is written.
  token("line\nbreak");
  EXPECT_EQ(error_of(fetch_live_usage("Work")), "The access token cannot contain line breaks or control characters.");
  EXPECT_TRUE(sandbox.calls("curl").empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // A request file that cannot be made: the system's text alone, and curl never runs.
  token("tok");
  sandbox.set_env("TMPDIR", (sandbox.root() / "no-such-dir").string());
  EXPECT_EQ(error_of(fetch_live_usage("Work")), "No such file or directory");
  EXPECT_EQ(error_of(fetch_available_models("Work")), "No such file or directory");
  EXPECT_EQ(error_of(curl_probe("http://h", std::nullopt, std::nullopt)), "No such file or directory");
  EXPECT_TRUE(sandbox.calls("curl").empty());
  sandbox.set_env("TMPDIR", sandbox.tmp().string());

  // An empty token is still a token.
  token("");
  EXPECT_TRUE(fetch_live_usage("Work"));
  EXPECT_NE(captured(0).find("header = \"Authorization: Bearer \"\n"), std::string::npos);
}

TEST_F(CurlTest, SecretsAreMaskedInErrorTexts) {
  support::LoopbackHttp server;
  ASSERT_FALSE(server.base().empty());
  token("sk-secret-token-1");
  server.route("GET", "/api/oauth/usage", 400, "echo: Authorization: Bearer sk-secret-token-1");
  EXPECT_EQ(error_of(fetch_live_usage_at("Work", server.base())),
            "Usage fetch failed (HTTP 400): echo: Authorization: Bearer [redacted]");

  fake_curl("", 22, "curl: (22) rejected key sk-probe-key\n");
  EXPECT_EQ(error_of(probe_provider("http://h", std::string("sk-probe-key"))),
            "Could not reach http://h: curl: (22) rejected key [redacted]");
}

TEST_F(CurlTest, SimultaneousRequestsForOneAccountUseTheirOwnFiles) {
  token("tok");
  // The two runs meet at a named pipe, the first to come reading it and the second writing it, so
  // each has its file in hand while the other runs; each fails unless its file is still there
  // after the meeting.
  const stdfs::path meeting = sandbox.root() / "meeting";
  ASSERT_EQ(::mkfifo(meeting.c_str(), 0600), 0);
  const std::string first_run = (sandbox.root() / "first").string();
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":1}}HTTP_STATUS:200)",
                                .script = "if mkdir '" + first_run + "' 2>/dev/null; then read -r _ < '" +
                                          meeting.string() + "'; else echo > '" + meeting.string() +
                                          "'; fi; test -f \"$2\""});
  engine::Result<engine::usage::UsageReading> first, second;
  std::thread a([&] { first = fetch_live_usage("Work"); });
  std::thread b([&] { second = fetch_live_usage("Work"); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  auto calls = sandbox.calls("curl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].args()[1], calls[1].args()[1]);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CurlTest, ProbeDecisions) {
  support::LoopbackHttp server;
  ASSERT_FALSE(server.base().empty());
  const std::string base = server.base();
  struct Case {
    int post_status;
    const char* post_body;
    int get_status;  // 0: the GET must not be made
    const char* get_body;
    const char* protocol;
    bool bridge;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"type":"error"})", 0, "", "anthropic", false,
       base + " answers /v1/messages \u2014 Claude Code can talk to it directly."},
      {200, "{}", 0, "", "anthropic", false, base + " answers /v1/messages \u2014 Claude Code can talk to it directly."},
      {404, "", 200, R"({"data":[]})", "openai", false,
       base + " speaks the OpenAI API \u2014 it needs a translation bridge, which isn't available on Linux yet."},
      {405, "", 200, R"({"object":"list"})", "openai", false,
       base + " speaks the OpenAI API \u2014 it needs a translation bridge, which isn't available on Linux yet."},
      {200, "Cannot POST /v1/messages", 404, "", "unknown", false,
       "Could not tell which API " + base +
           " speaks (/v1/messages returned 200, /v1/models returned 404). Set the switch yourself."},
      {501, "", 200, "data object", "unknown", false,
       "Could not tell which API " + base +
           " speaks (/v1/messages returned 501, /v1/models returned 200). Set the switch yourself."},
      {404, "", 200, R"({"missing":"data"})", "unknown", false,
       "Could not tell which API " + base +
           " speaks (/v1/messages returned 404, /v1/models returned 200). Set the switch yourself."},
      {404, "", 201, R"({"data":[]})", "unknown", false,
       "Could not tell which API " + base +
           " speaks (/v1/messages returned 404, /v1/models returned 201). Set the switch yourself."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.post_status) + " " + c.post_body);
    server.route("POST", "/v1/messages", c.post_status, c.post_body);
    server.route("GET", "/v1/models", c.get_status ? c.get_status : 500, c.get_body);
    size_t before = server.requests().size();
    auto probe = probe_provider("  " + base + "/v1/chat/completions/ ", std::nullopt);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, (ProviderProbe{c.protocol, c.bridge, base, c.message}));
    EXPECT_EQ(server.requests().size() - before, c.get_status ? 2u : 1u);
  }

  server.route("POST", "/v1/messages", 404, "");
  server.route("GET", "/v1/models", 200, R"({"data":[]})");
  ASSERT_TRUE(probe_provider(base + "///", std::string("key\"1")));
  auto requests = server.requests();
  const auto& post = requests[requests.size() - 2];
  const auto& get = requests.back();
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/v1/messages");
  EXPECT_EQ(post["body"], "{}");
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], "/v1/models");
  EXPECT_EQ(get["body"], "");
  for (const auto* request : {&post, &get}) {
    EXPECT_EQ((*request)["headers"]["authorization"], "Bearer key\"1");
    EXPECT_EQ((*request)["headers"]["x-api-key"], "key\"1");
    EXPECT_EQ((*request)["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ((*request)["headers"]["content-type"], "application/json");
  }
  ASSERT_TRUE(probe_provider(base, std::nullopt));
  EXPECT_FALSE(server.requests().back()["headers"].contains("x-api-key"));
  EXPECT_FALSE(server.requests().back()["headers"].contains("authorization"));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(CurlTest, ProbeRefusalsAndUnreachableHosts) {
  for (const char* blank : {"", "   ", "///", "/chat/completions", " /v1/chat/completions/ "}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(error_of(probe_provider(blank, std::nullopt)), "Enter a base URL first.");
  }

  // Nothing but http and https, whatever the URL names.
  auto file = probe_provider("file:///etc", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().starts_with("Could not reach file:///etc: curl: (1) Protocol \"file\" not supported")) << file.error();

  auto closed = probe_provider("http://127.0.0.1:1", std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("Could not reach http://127.0.0.1:1: curl: (7)")) << closed.error();

  fake_curl("", 6, "curl: (6) Could not resolve host: nowhere\n");
  EXPECT_EQ(error_of(probe_provider("http://nowhere", std::nullopt)),
            "Could not reach http://nowhere: curl: (6) Could not resolve host: nowhere");
  EXPECT_EQ(sandbox.calls("curl").size(), 1u);

  EXPECT_EQ(error_of(probe_provider("http://h", std::string("a\nb"))),
            "Could not reach http://h: The API key cannot contain line breaks or control characters.");
  EXPECT_EQ(error_of(curl_probe("http://h", std::nullopt, std::string("{\n}"))),
            "The request body cannot contain line breaks or control characters.");
  EXPECT_EQ(error_of(probe_provider("http://h/a\tb", std::nullopt)),
            "Could not reach http://h/a\tb: The URL cannot contain line breaks or control characters.");
  EXPECT_EQ(sandbox.calls("curl").size(), 1u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}
