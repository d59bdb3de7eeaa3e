#include "base/http/curl_transfer.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/http/curl_library.h"
#include "base/http/http_errors.h"
#include "base/http/redirect_policy.h"

namespace qv::detail {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> urlPart(const std::string& url, CURLUPart part) {
  CURLU* parsed = curl().url();
  std::optional<std::string> value;
  char* text = nullptr;
  if (curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl().url_get(parsed, part, &text, 0) == CURLUE_OK) {
    value = text;
  }
  curl().free(text);
  curl().url_cleanup(parsed);
  return value;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string curlFailure(CURLcode code, const char* detail) {
  return *detail != '\0' ? detail : curl().easy_strerror(code);
}

}  // namespace

std::string describeUrl(const std::string& url) {
  try {
    std::optional<std::string> scheme = urlPart(url, CURLUPART_SCHEME);
    std::optional<std::string> host = urlPart(url, CURLUPART_HOST);
    if (scheme && host) {
      std::string text = *scheme + "://" + *host;
      if (std::optional<std::string> port = urlPart(url, CURLUPART_PORT)) text += ":" + *port;
      return text + urlPart(url, CURLUPART_PATH).value_or("/");
    }
  } catch (const HttpNetworkError&) {
    // No libcurl to parse it: the text before the query still names it.
  }
  return url.substr(0, url.find_first_of("?#"));
}

CurlTransfer::CurlTransfer(std::shared_ptr<HttpExchange> exchange, TrustStore trust)
    : exchange_(std::move(exchange)),
      url_(exchange_->request.url),
      method_(exchange_->request.method),
      body_(exchange_->request.body),
      headers_(exchange_->request.headers),
      trust_(std::move(trust)),
      easy_(curl().easy_init()) {
  if (exchange_->request.timeout) {
    // A limit beyond what the clock can count (Duration::max()) is no limit.
    const Clock::time_point now = Clock::now();
    const Duration room = std::chrono::floor<Duration>(Clock::time_point::max() - now);
    if (*exchange_->request.timeout < room) {
      deadline_ = now + std::chrono::ceil<Clock::duration>(*exchange_->request.timeout);
    }
  }
}

CurlTransfer::~CurlTransfer() {
  curl().slist_free_all(header_list_);
  if (easy_ != nullptr) curl().easy_cleanup(easy_);
}

bool CurlTransfer::begin() { return prepareHop(); }

bool CurlTransfer::prepareHop() {
  try {
    if (easy_ == nullptr) throw HttpNetworkError("The HTTP client could not be set up.");
    configureHop();
    return true;
  } catch (...) {
    fail(std::current_exception());
    return false;
  }
}

void CurlTransfer::configureHop() {
  curl().easy_reset(easy_);
  curl().slist_free_all(header_list_);
  header_list_ = nullptr;
  response_ = HttpResponse();
  body_too_large_ = false;
  streamed_bytes_ = 0;
  error_buffer_[0] = '\0';

  auto set = [&](CURLoption option, auto value) {
    if (curl().easy_setopt(easy_, option, value) != CURLE_OK) {
      throw HttpNetworkError("The request to " + describeUrl(url_) + " could not be prepared.");
    }
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  const auto orNone = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
  set(CURLOPT_CAINFO, orNone(trust_.file));
  set(CURLOPT_CAPATH, orNone(trust_.directory));
  set(CURLOPT_PROXY, "");  // never a proxy picked up from the environment
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) throw HttpTimeoutError("");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (const auto& connect = exchange_->request.connectTimeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*connect).count())));
  }

  if (method_ == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH" || !body_.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
    }
  }

  for (const auto& [name, value] : headers_.entries()) {
    header_list_ = curl().slist_append(header_list_, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" pause, and no form content type made up by curl.
  header_list_ = curl().slist_append(header_list_, "Expect:");
  if (!headers_.contains("Content-Type")) {
    header_list_ = curl().slist_append(header_list_, "Content-Type:");
  }
  set(CURLOPT_HTTPHEADER, header_list_);
}

bool CurlTransfer::finishHop(CURLcode code) {
  try {
    if (code == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError("");
    if (code == CURLE_WRITE_ERROR && body_too_large_) {
      throw HttpResponseTooLargeError("The answer of " + describeUrl(url_) + " is larger than " +
                                      std::to_string(*exchange_->request.maxBodyBytes) + " bytes.");
    }
    if (code != CURLE_OK) {
      throw HttpNetworkError("The request to " + describeUrl(url_) +
                             " failed: " + curlFailure(code, error_buffer_));
    }
    long status = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    response_.url = url_;
    if (exchange_->request.followRedirects && isRedirect(status) && followRedirect()) {
      return prepareHop();
    }
    exchange_->response = std::move(response_);
    return false;
  } catch (...) {
    fail(std::current_exception());
    return false;
  }
}

bool CurlTransfer::followRedirect() {
  char* location = nullptr;
  curl().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return false;
  std::string target = location;
  const RedirectHop hop = classifyRedirect(url_, target);
  if (hop == RedirectHop::kRefused) return false;
  const bool other_origin = hop == RedirectHop::kOtherOrigin;
  if (other_origin && !exchange_->request.allowRedirectToOtherHost) return false;
  if (redirects_ >= exchange_->request.maxRedirects) {
    throw HttpNetworkError("The request to " + describeUrl(exchange_->request.url) +
                           " was redirected more than " +
                           std::to_string(exchange_->request.maxRedirects) + " times.");
  }
  ++redirects_;
  if (other_origin) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) headers_.remove(name);
    for (const std::string& name : exchange_->request.credentialHeaders) headers_.remove(name);
  }
  int status = response_.status;
  bool becomes_get = (status == 303 && method_ != "HEAD") || ((status == 301 || status == 302) && method_ == "POST");
  if (becomes_get) {
    method_ = "GET";
    body_.clear();
    headers_.remove("Content-Type");
    headers_.remove("Content-Length");
  }
  url_ = std::move(target);
  return true;
}

void CurlTransfer::fail(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpTimeoutError&) {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        exchange_->request.timeout.value_or(Duration(0)));
    exchange_->error = std::make_exception_ptr(HttpTimeoutError(
        "The request to " + describeUrl(exchange_->request.url) + " timed out after " +
        std::to_string(limit.count()) + " ms."));
  } catch (...) {
    exchange_->error = error;
  }
}

void failCancelled(HttpExchange& exchange) {
  exchange.response.reset();
  exchange.error = std::make_exception_ptr(
      HttpCancelledError("The request to " + describeUrl(exchange.request.url) + " was cancelled."));
}

void CurlTransfer::failCancelled() { qv::detail::failCancelled(*exchange_); }

CURLcode CurlTransfer::resume() { return curl().easy_pause(easy_, CURLPAUSE_CONT); }

// An answer that announces a plain body longer than the limit is refused
// before any of it is received. An encoded body's length says nothing of its
// decoded size, so that one is judged as it is decoded.
bool CurlTransfer::announcesTooLongBody() const {
  const auto& limit = exchange_->request.maxBodyBytes;
  if (!limit || method_ == "HEAD" || response_.headers.contains("Content-Encoding")) return false;
  const std::optional<std::string> length = response_.headers.get("Content-Length");
  if (!length || length->empty() || length->size() > 19 ||
      length->find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return std::stoull(*length) > *limit;
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->response_.headers = HttpHeaders();  // a new response begins (after 1xx)
  } else if (line == "\r\n" || line == "\n") {
    if (const auto& stream = transfer->exchange_->stream) {
      long status = 0;
      curl().easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
      // An interim answer (100 Continue) is not the head.
      if (status >= 200 || status < 100) {
        stream->deliverHead({static_cast<int>(status), transfer->response_.headers, transfer->url_});
      }
    }
    if (transfer->announcesTooLongBody()) {
      transfer->body_too_large_ = true;
      return 0;  // stops the transfer with CURLE_WRITE_ERROR
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response_.headers.add(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  const auto& limit = transfer->exchange_->request.maxBodyBytes;
  const std::size_t held = transfer->exchange_->stream ? transfer->streamed_bytes_ : transfer->response_.body.size();
  if (limit && held + size * count > *limit) {
    transfer->body_too_large_ = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  if (const auto& stream = transfer->exchange_->stream) {
    // Held back until the reader has drained the queue; curl offers the
    // same bytes again after the pause.
    if (!stream->deliverChunk(data, size * count)) return CURL_WRITEFUNC_PAUSE;
    transfer->streamed_bytes_ += size * count;
    return size * count;
  }
  transfer->response_.body.append(data, size * count);
  return size * count;
}

}  // namespace qv::detail
