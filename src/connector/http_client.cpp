#include "connector/http_client.h"

#include <cctype>

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "async/blocking.h"
#include "base/shared_library.h"

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl and the TLS, LDAP and SSH libraries under it are mapped only by a
// node that sends an HTTP request (the bootstrap connector).
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

Result<CurlApi> load_curl() {
  auto lib = SharedLibrary::open("libcurl.so.4");
  if (!lib) return std::unexpected(lib.error());
  CurlApi a;
  const bool ok = lib->get("curl_global_init", a.global_init) && lib->get("curl_url", a.url) &&
                  lib->get("curl_url_cleanup", a.url_cleanup) && lib->get("curl_url_set", a.url_set) &&
                  lib->get("curl_url_strerror", a.url_strerror) && lib->get("curl_easy_init", a.easy_init) &&
                  lib->get("curl_easy_cleanup", a.easy_cleanup) && lib->get("curl_easy_setopt", a.easy_setopt) &&
                  lib->get("curl_easy_perform", a.easy_perform) && lib->get("curl_easy_getinfo", a.easy_getinfo) &&
                  lib->get("curl_easy_strerror", a.easy_strerror) && lib->get("curl_slist_append", a.slist_append) &&
                  lib->get("curl_slist_free_all", a.slist_free_all);
  if (!ok) return make_error("libcurl.so.4 lacks a function the HTTP client calls");
  // Before any request and before the pool's threads exist, so at exit
  // those threads, and their TLS state, are gone before the TLS library
  // cleans up.
  a.global_init(CURL_GLOBAL_DEFAULT);
  return a;
}

// Loaded once; a failed load fails every request with the same text.
const Result<CurlApi>& curl_api() {
  static const Result<CurlApi> api = load_curl();
  return api;
}

struct Transfer {
  HttpResponse resp;
  size_t max_body = 0;
  bool body_too_long = false;
};

size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->resp.body.size() + n > t->max_body) {
    t->body_too_long = true;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): start over.
    t->resp.headers.clear();
    line = trim(line);
    auto sp = line.find(' ');
    t->resp.version = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      t->resp.reason = sp2 == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp2 + 1)));
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

Result<HttpResponse, HttpError> blocking_get(const CurlApi& api, const HttpRequest& req) {
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> url(api.url(), api.url_cleanup);
  if (auto rc = api.url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(HttpError{HttpError::Kind::BadUrl, Error(api.url_strerror(rc))});
  std::unique_ptr<CURL, decltype(api.easy_cleanup)> h(api.easy_init(), api.easy_cleanup);
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Send, Error("curl_easy_init failed")});
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = api.slist_append(headers, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> header_guard(headers, api.slist_free_all);

  Transfer t;
  t.max_body = req.max_body;
  CURL* c = h.get();
  api.easy_setopt(c, CURLOPT_CURLU, url.get());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  CURLcode rc = api.easy_perform(c);
  if (t.body_too_long)
    return std::unexpected(
        HttpError{HttpError::Kind::Send, Error(fmt::format("response body longer than {} bytes", req.max_body))});
  if (rc != CURLE_OK) return std::unexpected(HttpError{HttpError::Kind::Send, Error(api.easy_strerror(rc))});
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

Result<HttpResponse, HttpError> blocking_get(const HttpRequest& req) {
  const auto& api = curl_api();
  if (!api) return std::unexpected(HttpError{HttpError::Kind::Send, api.error()});
  return blocking_get(*api, req);
}

// Started after libcurl is set up (see load_curl).
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool((curl_api(), 4));
  return pool;
}

class CurlHttpClient final : public HttpClient {
 public:
  // The job holds only its request, so nothing of the caller's runtime is
  // touched from the pool thread but the hand-over of the answer.
  asio::awaitable<Result<HttpResponse, HttpError>> get(HttpRequest request) override {
    std::optional<Result<HttpResponse, HttpError>> r;
    try {
      r = co_await async::run_blocking(blocking_pool(), [req = std::move(request)] { return blocking_get(req); });
    } catch (const async::BlockingJobFailed&) {
      co_return std::unexpected(HttpError{HttpError::Kind::Join, Error("the request job ended without an answer")});
    }
    co_return std::move(*r);
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string HttpResponse::debug_text() const {
  std::string out = fmt::format("Response {{ status: {} {} {}, headers: {{", version, status, reason);
  for (size_t i = 0; i < headers.size(); ++i)
    out += fmt::format("{}\"{}\": \"{}\"", i ? ", " : "", headers[i].first, headers[i].second);
  return out + "} }";
}

std::shared_ptr<HttpClient> curl_http_client() {
  static auto client = std::make_shared<CurlHttpClient>();
  return client;
}

}  // namespace tessarin::connector
