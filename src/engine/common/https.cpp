// The in-process HTTPS client: libcurl set up so that nothing but verified HTTPS is spoken.
#include "engine/common/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "engine/common/format.h"

namespace engine::https {

namespace {

struct Sink {
  std::string body;
  std::optional<size_t> max_bytes;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->max_bytes && n > *sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<Answer> get(const Request& request) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail("could not start the HTTP client");
  CURL* curl = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  Sink sink{.max_bytes = request.max_bytes};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  if (request.stall_limit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  // A declared length over the limit is refused before any of the body arrives.
  if (request.max_bytes) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_bytes));
  // Signals would reach other threads of the application; the threaded resolver needs none.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  CURLcode code = curl_easy_perform(curl);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt("the answer is larger than {} bytes", *request.max_bytes));
  if (code != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  Answer answer{.body = std::move(sink.body)};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  if (request.redirects == Redirects::Refuse && answer.status >= 300 && answer.status <= 399)
    return fail(fmt("the server answered with a redirect (HTTP status {}), which is not followed", answer.status));
  return answer;
}

Result<std::string> get_body(const Request& request) {
  Answer answer = TRY(get(request));
  if (answer.status >= 400 && answer.status <= 599)
    return fail(fmt("HTTP status {} for {}", answer.status, request.url));
  return std::move(answer.body);
}

}  // namespace engine::https
