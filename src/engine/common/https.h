#pragma once
// One GET over HTTPS through libcurl, for the requests the program makes in-process.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/common/result.h"

namespace engine::https {

enum class Redirects {
  Follow,  // up to 10, HTTPS only
  Refuse,  // an answer from 300 to 399 fails the request
};

struct Request {
  std::string url;
  // When set, the only certificate authorities trusted, in place of the system's.
  std::optional<std::filesystem::path> ca_file;
  // For the whole exchange, redirects included.
  std::chrono::milliseconds time_limit{5000};
  // When set, a transfer that moves less than 1 KiB in this long is given up.
  std::optional<std::chrono::seconds> stall_limit;
  // When set, a longer body fails the request instead of being kept.
  std::optional<size_t> max_bytes;
  Redirects redirects = Redirects::Follow;
};

struct Answer {
  long status = 0;
  std::string body;
};

// HTTPS only, redirects included unless refused, certificates and host names verified. The error
// is curl's text, "the answer is larger than N bytes", or for a refused redirect "the server
// answered with a redirect (HTTP status N), which is not followed".
Result<Answer> get(const Request& request);
// The body of an answer; a status from 400 to 599 fails with "HTTP status N for URL".
Result<std::string> get_body(const Request& request);

}  // namespace engine::https
