// The HTTP GET that the bootstrap connector sends: no redirect following, an
// overall time limit, and a cap on the body it keeps in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tessarin::connector {

inline constexpr size_t kMaxHttpBody = 64 * 1024;
inline constexpr std::chrono::seconds kHttpTimeout{20};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = kHttpTimeout;
  // A longer body fails the request.
  size_t max_body = kMaxHttpBody;
};

struct HttpResponse {
  long status = 0;
  std::string version;  // "HTTP/1.1"
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Status line and headers, for error texts.
  std::string debug_text() const;
};

struct HttpError {
  enum class Kind { BadUrl, Send, Join } kind;
  Error error;
};

// Thread-safe; many requests may run at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual boost::asio::awaitable<Result<HttpResponse, HttpError>> get(HttpRequest request) = 0;
};

// libcurl on a small process-wide pool of blocking threads; a request ties
// up one thread for at most its time limit and holds nothing of the caller.
std::shared_ptr<HttpClient> curl_http_client();

}  // namespace tessarin::connector
