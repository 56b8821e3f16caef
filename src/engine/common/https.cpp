// The in-process HTTPS client: libcurl set up so that nothing but verified HTTPS is spoken.
#include "engine/common/https.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "engine/common/format.h"

namespace engine::https {

namespace {

// libcurl and the thirty libraries it brings are loaded at the first request: most runs, a
// listing by the invoker among them, make none and would pay for them at every start.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
};

template <class Function>
bool find_symbol(void* library, const char* name, Function& slot) {
  void* address = ::dlsym(library, name);
  slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// Loaded once and never unloaded; the error says why it could not be.
const Result<Curl>& curl_library() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    constexpr const char* k_library = "libcurl.so.4";
    void* library = ::dlopen(k_library, RTLD_NOW | RTLD_LOCAL);
    if (!library) return fail(fmt("could not load the HTTP client: {}", ::dlerror()));
    Curl curl;
    if (!(find_symbol(library, "curl_global_init", curl.global_init) &&
          find_symbol(library, "curl_easy_init", curl.easy_init) &&
          find_symbol(library, "curl_easy_cleanup", curl.easy_cleanup) &&
          find_symbol(library, "curl_easy_setopt", curl.easy_setopt) &&
          find_symbol(library, "curl_easy_perform", curl.easy_perform) &&
          find_symbol(library, "curl_easy_getinfo", curl.easy_getinfo) &&
          find_symbol(library, "curl_easy_strerror", curl.easy_strerror)))
      return fail(fmt("could not load the HTTP client: {} lacks a function", k_library));
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return loaded;
}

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
  const Result<Curl>& loaded = curl_library();
  if (!loaded) return fail(loaded.error());
  const Curl& lib = *loaded;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(lib.easy_init(), lib.easy_cleanup);
  if (!handle) return fail("could not start the HTTP client");
  CURL* curl = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  Sink sink{.max_bytes = request.max_bytes};
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
  lib.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  if (request.stall_limit) {
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  // A declared length over the limit is refused before any of the body arrives.
  if (request.max_bytes) lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_bytes));
  // Signals would reach other threads of the application; the threaded resolver needs none.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.ca_file) {
    lib.easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
    lib.easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  CURLcode code = lib.easy_perform(curl);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt("the answer is larger than {} bytes", *request.max_bytes));
  if (code != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(lib.easy_strerror(code)));
  Answer answer{.body = std::move(sink.body)};
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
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
