// The HTTPS requests of the CLI side, made through the curl program with private request files.
#include "engine/cli/cli.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "engine/common/build_config.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/platform.h"
#include "engine/usage.h"

namespace engine::cli {

namespace stdfs = std::filesystem;
using json::Json;

HttpAnswer split_status(std::string_view output) {
  constexpr std::string_view k_marker = "HTTP_STATUS:";
  size_t at = output.rfind(k_marker);
  if (at == std::string_view::npos) return {0, std::string(output)};
  std::string_view digits = text::trim(output.substr(at + k_marker.size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint16_t status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size()) status = 0;
  return {status, std::string(output.substr(0, at))};
}

Result<std::string> curl_quote(std::string_view value, std::string_view what) {
  if (text::has_control_chars(value)) return fail(fmt("The {} cannot contain line breaks or control characters.", what));
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status write_curl_config(const stdfs::path& path, std::string_view text) {
  (void)fs::remove_file(path);
  fs::UniqueFd fd = TRY(fs::create_new(path, 0600));
  Status written = fs::write_all(fd.get(), text);
  if (Status closed = fd.close(); !closed && written) written = std::move(closed);
  if (!written) (void)fs::remove_file(path);
  return written;
}

namespace {

constexpr std::string_view k_write_out = "HTTP_STATUS:%{http_code}";

// Numbers the request files, so that two requests of one kind for one account never share one.
std::atomic<uint64_t> g_request_seq{0};

// The lines of one request file.
class CurlConfig {
 public:
  void word(std::string_view word) {
    m_text += word;
    m_text += '\n';
  }
  // `what` names the value in the refusal of one holding a control character.
  Status option(std::string_view name, std::string_view value, std::string_view what) {
    std::string quoted = TRY(curl_quote(value, what));
    m_text += name;
    m_text += " = ";
    m_text += quoted;
    m_text += '\n';
    return {};
  }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

stdfs::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? stdfs::path(dir) : stdfs::path("/tmp");
}

// Runs curl on a private request file, removed whatever the outcome. Fails only when the file
// cannot be written; a run that did not end successfully carries curl's output or start error.
Result<platform::RunOutput> run_curl(std::string_view kind, std::string_view tag, const CurlConfig& config,
                                     std::string_view max_time) {
  stdfs::path path =
      temp_dir() / fmt("lumivara-{}-{}-{}-{}.curlcfg", kind, ::getpid(), tag, g_request_seq.fetch_add(1));
  TRY(write_curl_config(path, config.text()));
  platform::RunOutput ran = platform::run("curl", {"-K", path.string(), "--max-time", std::string(max_time)});
  (void)fs::remove_file(path);
  return ran;
}

// What a failed curl run printed, for the user: without the status curl writes out even then,
// which would otherwise run into its error message ("HTTP_STATUS:000curl: (7) ...").
std::string failure_output(const platform::RunOutput& ran) {
  std::string out = ran.output;
  size_t at = out.rfind("HTTP_STATUS:");
  if (at != std::string::npos) {
    size_t end = at + std::string_view("HTTP_STATUS:").size();
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    out.erase(at, end - at);
  }
  return text::trimmed(out);
}

// `text` with every occurrence of `secret` masked, for texts that may echo a request.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

// The first 200 characters of a trimmed body, for error texts.
std::string excerpt(std::string_view body, std::string_view secret) {
  std::string clean = redact(text::trimmed(body), secret);
  return std::string(text::take_chars(clean, 200));
}

// One endpoint of the service's API called with an account's OAuth token.
struct ServiceCall {
  std::string_view kind;
  std::string_view first_header;
  std::string_view path;
  std::string_view failed;    // prefix of the failure texts
  std::string_view no_token;  // the text for an account without a token
};

constexpr ServiceCall k_usage_call{"usage", "Content-Type: application/json", "/api/oauth/usage", "Usage fetch failed",
                                 "This account has no OAuth access token (API-key accounts have no Claude usage cap)."};
constexpr ServiceCall k_models_call{
    "models", "anthropic-version: 2023-06-01", "/v1/models", "Model list fetch failed",
    "This account has no OAuth access token (API-key accounts have no Anthropic model directory to query)."};

Result<std::string> access_token(std::string_view slug, std::string_view no_token) {
  OAuthSignIn sign_in = TRY(read_oauth_sign_in(slug));
  if (!sign_in.access_token) return fail(std::string(no_token));
  return std::move(*sign_in.access_token);
}

// The JSON answer of a 2xx response; any other status fails and is never read as an answer.
Result<Json> call_service(const ServiceCall& call, std::string_view name, std::string_view api_base) {
  std::string slug = resolve_slug(name);
  std::string token = TRY(access_token(slug, call.no_token));
  CurlConfig config;
  config.word("silent");
  config.word("show-error");
  TRY(config.option("header", call.first_header, "request header"));
  TRY(config.option("header", "Authorization: Bearer " + token, "access token"));
  TRY(config.option("url", std::string(api_base) + std::string(call.path), "service address"));
  TRY(config.option("write-out", k_write_out, "status format"));
  platform::RunOutput ran = TRY(run_curl(call.kind, slug, config, "8"));
  if (!ran.success) return fail(fmt("{}: {}", call.failed, redact(failure_output(ran), token)));
  auto [status, body] = split_status(ran.output);
  if (status == 401) return fail(std::string(k_auth_expired));
  if (status < 200 || status > 299) return fail(fmt("{} (HTTP {}): {}", call.failed, status, excerpt(body, token)));
  auto answer = json::parse(body);
  if (!answer) return fail(fmt("Unexpected response: {}", excerpt(body, token)));
  return std::move(*answer);
}

// The first 24 ASCII letters and digits of a URL, for the request file's name.
std::string url_tag(std::string_view url) {
  std::string tag;
  for (char c : url) {
    if (tag.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) tag.push_back(c);
  }
  return tag;
}

}  // namespace

Result<HttpAnswer> curl_probe(std::string_view url, const std::optional<std::string>& key,
                              const std::optional<std::string>& body) {
  CurlConfig config;
  config.word("silent");
  config.word("show-error");
  // The URL is the user's: it may name no other protocol, not even through a redirect.
  TRY(config.option("proto", "=http,https", "protocol list"));
  TRY(config.option("proto-redir", "=http,https", "protocol list"));
  TRY(config.option("url", url, "URL"));
  TRY(config.option("header", "Content-Type: application/json", "request header"));
  TRY(config.option("header", "anthropic-version: 2023-06-01", "request header"));
  if (key) {
    TRY(config.option("header", "Authorization: Bearer " + *key, "API key"));
    TRY(config.option("header", "x-api-key: " + *key, "API key"));
  }
  if (body) TRY(config.option("data", *body, "request body"));
  TRY(config.option("write-out", k_write_out, "status format"));
  platform::RunOutput ran = TRY(run_curl("probe", url_tag(url), config, "10"));
  if (!ran.success) return fail(key ? redact(failure_output(ran), *key) : failure_output(ran));
  return split_status(ran.output);
}

Result<usage::UsageReading> fetch_live_usage_at(std::string_view name, std::string_view api_base) {
  Json answer = TRY(call_service(k_usage_call, name, api_base));
  return usage::parse_utilization(&answer, platform::to_secs(std::chrono::system_clock::now()));
}

Result<std::vector<ProviderModel>> fetch_available_models_at(std::string_view name, std::string_view api_base) {
  Json answer = TRY(call_service(k_models_call, name, api_base));
  std::vector<ProviderModel> models;
  if (!answer.is_object()) return models;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return models;
  for (const Json& entry : *data) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    ProviderModel model{id->get<std::string>(), std::nullopt};
    auto label = entry.find("display_name");
    if (label != entry.end() && label->is_string()) model.label = label->get<std::string>();
    models.push_back(std::move(model));
  }
  return models;
}

Result<usage::UsageReading> fetch_live_usage(std::string_view name) {
  return fetch_live_usage_at(name, build::k_service_api_base);
}

Result<std::vector<ProviderModel>> fetch_available_models(std::string_view name) {
  return fetch_available_models_at(name, build::k_service_api_base);
}

}  // namespace engine::cli
