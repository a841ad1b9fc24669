// Internal to src/web: the stream types and the session entry points that
// the listener hands accepted connections to. Only the protocol units
// (http1.cc, http2.cc, ws.cc, server.cc) include this header; it pulls in
// Asio, Beast and OpenSSL, which nothing outside src/web may see.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/feed.h"
#include "web/router.h"

namespace zilk::web::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UpgradeRequest = http::request<http::empty_body>;

// Limits of every connection.
inline constexpr size_t kHeaderLimit = 16 * 1024;           // request header block
inline constexpr auto kRequestTimeout = std::chrono::seconds(15);  // to finish a request's headers
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);     // keep-alive wait for the next one
inline constexpr auto kStuckTimeout = std::chrono::seconds(5);     // a snapshot send making no progress
inline constexpr auto kTickInterval = std::chrono::milliseconds(100);
inline constexpr uint32_t kMaxH2Streams = 128;

// A connected live page, as the hub sees it.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Offers the tick's snapshot; safe from any thread.
  virtual void offer(std::shared_ptr<const std::string> snapshot) = 0;
};

// The live feed's one clock: every tick takes the latest snapshot once and
// offers the same buffer to every connected page.
class LiveHub : public std::enable_shared_from_this<LiveHub> {
 public:
  LiveHub(asio::io_context& ioc, SharedState state);
  void start();
  void add(const std::shared_ptr<WsPeer>& peer);
  void remove(const WsPeer* peer);
  std::shared_ptr<const std::string> latest() { return feed_.latest(); }
  const SharedState& state() const { return feed_.state(); }

 private:
  void tick();
  asio::steady_timer timer_;
  SnapshotFeed feed_;
  std::mutex mu_;
  std::vector<std::weak_ptr<WsPeer>> peers_;
  std::vector<const WsPeer*> peer_ids_;
};

// What every session of one server shares.
struct ServerContext {
  Router router;
  std::shared_ptr<LiveHub> hub;  // null on the project dashboard
};
using ContextPtr = std::shared_ptr<const ServerContext>;

// Serves HTTP/1.1 on `stream`; `initial` holds bytes already read from it.
template <class Stream>
void run_http1(Stream stream, beast::flat_buffer initial, ContextPtr ctx);
// Serves HTTP/2 on `stream`; `initial` holds bytes already read (the preface).
template <class Stream>
void run_http2(Stream stream, std::string initial, ContextPtr ctx);
// Takes over an HTTP/1.1 connection whose request asks for /ws.
template <class Stream>
void run_ws(Stream stream, UpgradeRequest req, ContextPtr ctx);

// Ends a connection politely (TLS close_notify, TCP FIN), then closes it;
// `keep` holds the stream's owner until that is done.
void close_stream(PlainStream& s, std::shared_ptr<void> keep);
void close_stream(TlsStream& s, std::shared_ptr<void> keep);

}  // namespace zilk::web::net
