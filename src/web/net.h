// Internal to src/web: the stream types and the session entry points that
// the listener hands accepted connections to. Only the protocol units
// (http1.cc, http2.cc, ws.cc, server.cc) include this header; it pulls in
// Asio, Beast and OpenSSL, which nothing outside src/web may see.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "web/auth.h"
#include "web/budget.h"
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
inline constexpr size_t kHeaderLimit = 16 * 1024;  // request header block
inline constexpr auto kTickInterval = std::chrono::milliseconds(100);
inline constexpr uint32_t kMaxH2Streams = 128;

// The time-outs of one server. A time-out guards against an idle peer, never
// a slow one: a write fails only when no byte has moved for `idle`.
struct Timeouts {
  std::chrono::milliseconds request{15'000};  // a request's headers, from its first byte
  std::chrono::milliseconds idle{60'000};     // no byte moved either way (keep-alive, h2, writes)
  std::chrono::milliseconds stuck{15'000};    // a live page that takes no data at all

  // The defaults; ZILK_WEB_IDLE_TIMEOUT_MS (a tuning and test knob) sets
  // `idle`, and caps the other two at it.
  static Timeouts from_environment();
};

class ConnectionTable;

// What a connection is doing, as the table sheds them: first the oldest
// connection that has not completed a request, then the oldest idle one.
enum class ConnState { Fresh, Idle, Busy };

// A connection's entry in its server's table; leaves it when destroyed.
// Moves with the connection from the protocol detector to its session.
class ConnSlot {
 public:
  ConnSlot() = default;
  ConnSlot(std::shared_ptr<ConnectionTable> table, uint64_t id) : table_(std::move(table)), id_(id) {}
  ConnSlot(ConnSlot&& o) noexcept : table_(std::move(o.table_)), id_(o.id_) {}
  ConnSlot& operator=(ConnSlot&& o) noexcept;
  ~ConnSlot();

  // How the table ends this connection to make room; called on any thread,
  // so it only posts to the connection's own executor.
  void on_shed(std::function<void()> shed);
  void set_state(ConnState state);

 private:
  std::shared_ptr<ConnectionTable> table_;
  uint64_t id_ = 0;
};

// The server's open connections, capped below the descriptor limit.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(size_t cap) : cap_(cap) {}
  // A slot for a new connection. At the cap, first sheds the oldest fresh
  // connection (else the oldest idle one); null when none can be shed.
  std::optional<ConnSlot> admit();
  // Sheds one connection (out of descriptors); false when none could be.
  bool shed_one();
  size_t cap() const { return cap_; }

 private:
  friend class ConnSlot;
  struct Entry {
    ConnState state = ConnState::Fresh;
    bool shed = false;  // already asked to end; no longer counted
    std::function<void()> end;
  };
  std::function<void()> pick_locked();
  const size_t cap_;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  size_t live_ = 0;  // entries not yet shed
  std::map<uint64_t, Entry> entries_;
};

// A call that runs `owner->shed()` on its own executor if it is still
// alive then; safe from any thread.
template <class Owner>
std::function<void()> shedder(const std::shared_ptr<Owner>& owner) {
  return [weak = std::weak_ptr<Owner>(owner), ex = owner->executor()] {
    asio::post(ex, [weak] {
      if (auto o = weak.lock()) o->shed();
    });
  };
}

// A call that runs `owner->cut()` the same way.
template <class Owner>
std::function<void()> cutter(const std::shared_ptr<Owner>& owner) {
  return [weak = std::weak_ptr<Owner>(owner), ex = owner->executor()] {
    asio::post(ex, [weak] {
      if (auto o = weak.lock()) o->cut();
    });
  };
}

// Resets a connection: its unsent data is dropped with it, so that a peer
// that does not read holds nothing more on either side.
void reset_stream(PlainStream& s);
void reset_stream(TlsStream& s);

// Hands `owner` to its slot as the way to shed it.
template <class Owner>
void shed_by(ConnSlot& slot, const std::shared_ptr<Owner>& owner) {
  slot.on_shed(shedder(owner));
}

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
  std::shared_ptr<AnswerBudget> budget;  // builds the large answers, and counts what they hold
  std::shared_ptr<LiveHub> hub;  // null on the project dashboard
  Timeouts timeouts;
  HostNames allowed_names;  // --allowed-host: a live page may be served under these at any port
  std::vector<asio::ip::address> trusted_proxies;  // besides loopback, whose X-Forwarded-Proto counts

  // Whether a connection from `peer` is a reverse proxy whose
  // X-Forwarded-Proto tells the scheme the page was served with.
  bool trusts(const asio::ip::address& peer) const;
};
using ContextPtr = std::shared_ptr<const ServerContext>;

// Serves HTTP/1.1 on `stream`; `initial` holds bytes already read from it.
template <class Stream>
void run_http1(Stream stream, beast::flat_buffer initial, ContextPtr ctx, ConnSlot slot);
// Serves HTTP/2 on `stream`; `initial` holds bytes already read (the preface).
template <class Stream>
void run_http2(Stream stream, std::string initial, ContextPtr ctx, ConnSlot slot);
// Takes over an HTTP/1.1 connection whose request asks for /ws.
template <class Stream>
void run_ws(Stream stream, UpgradeRequest req, ContextPtr ctx, ConnSlot slot);

// Ends a connection politely (TLS close_notify, TCP FIN), then closes it;
// `keep` holds the stream's owner until that is done.
void close_stream(PlainStream& s, std::shared_ptr<void> keep);
void close_stream(TlsStream& s, std::shared_ptr<void> keep);

}  // namespace zilk::web::net
