// A loopback HTTP server (127.0.0.1, an ephemeral port) that answers the way
// a hostile or broken backend would, to show that a client keeps its memory
// and its time bounded: gzip bombs, a huge Content-Length, endless chunked
// bodies and slow drips. It speaks just enough HTTP/1.1 for that, on plain
// sockets, so every byte and every pause is its own. Each path answers as
// set with answer(); others get a 404. A request's answer may be held back
// until release(), so a test can act while the client waits, without
// sleeping. Runs on its own threads; all members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class HostileHttpServer {
 public:
  enum class Body {
    // Exactly `text` with a Content-Length, as a sane server sends it.
    plain,
    // `bytes` zero bytes, gzip-compressed ("Content-Encoding: gzip"), sent
    // until the connection closes: about a thousandth of `bytes` on the wire.
    gzipBomb,
    // "Content-Length: <bytes>", then zero bytes until the client leaves.
    hugeContentLength,
    // "Transfer-Encoding: chunked", chunks of zero bytes for ever.
    endlessChunked,
    // "Content-Length: <bytes>", then one byte every `dripInterval`.
    slowDrip,
  };

  struct Answer {
    int status = 200;
    Body body = Body::plain;
    std::string text;
    std::uint64_t bytes = 0;
    std::string contentType = "application/json";
    std::chrono::milliseconds dripInterval{20};
    // Nothing is sent until release() (or stop()).
    bool held = false;
  };

  struct Request {
    std::string method;
    std::string path;  // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  HostileHttpServer();
  HostileHttpServer(const HostileHttpServer&) = delete;
  HostileHttpServer& operator=(const HostileHttpServer&) = delete;
  ~HostileHttpServer();

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string baseUrl() const;

  void answer(const std::string& path, Answer answer);
  static Answer json(int status, const std::string& text);

  // Lets every held answer go, now and later.
  void release();
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Bytes of answer bodies written to clients so far.
  std::uint64_t bodyBytesSent() const { return body_bytes_sent_.load(); }

  // Closes the port, ends every answer and joins the threads; idempotent.
  void stop();

 private:
  void acceptLoop();
  void serve(int connection);
  bool waitUntilReleased();
  bool sendAll(int connection, const char* data, std::size_t size, bool countsAsBody);
  void sendBody(int connection, const Answer& answer);

  int listener_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> body_bytes_sent_{0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Request> log_;
  std::vector<std::thread> connections_;
  std::vector<int> open_sockets_;
};

// The peak resident memory of this process (VmHWM), and a reset of that peak
// to the present use, so a test can measure what one step took.
std::uint64_t peakResidentBytes();
void resetPeakResidentBytes();
// How far the peak rose above `before`, an earlier peakResidentBytes(). The
// kernel counts each thread's pages with a lag, so a peak read later can lie
// a little below an earlier reading: that is no growth, not a wrap to 2^64.
std::uint64_t peakGrowthSince(std::uint64_t before);

}  // namespace qv::test
