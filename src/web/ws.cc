// The live socket (Beast WebSocket) and the hub that feeds every page.
//
// Each page gets the latest snapshot at once, then one per 100 ms tick. The
// hub serialises once per tick and offers the same buffer to every page. A
// page is behind while the previous snapshot is still being sent or the
// kernel still holds more than a little of it unsent; it skips ticks until
// it has caught up and then gets the newest snapshot, so what it shows is
// never older than one snapshot's transfer. The socket's send buffer is
// kept small, so a page that reads slowly or not at all pins little memory.
// A page whose link has moved no byte for the stuck time-out is
// disconnected; a slow one is not. The session reads (and discards) what
// the page sends, so pings are answered and a close from the page ends the
// session at once; the one message it heeds is a request for the
// incremental feed (feed.h), after which each tick sends what is new to this
// page instead of the snapshot (a skipped tick loses nothing).
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <optional>

#include "web/net.h"

namespace zilk::web::net {
namespace websocket = beast::websocket;

LiveHub::LiveHub(asio::io_context& ioc, SharedState state)
    : timer_(asio::make_strand(ioc)), feed_(std::move(state)) {}

void LiveHub::start() { tick(); }

void LiveHub::add(const std::shared_ptr<WsPeer>& peer) {
  std::lock_guard lock(mu_);
  peers_.push_back(peer);
  peer_ids_.push_back(peer.get());
}

void LiveHub::remove(const WsPeer* peer) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < peer_ids_.size(); ++i) {
    if (peer_ids_[i] == peer) {
      peer_ids_[i] = peer_ids_.back();
      peer_ids_.pop_back();
      peers_[i] = std::move(peers_.back());
      peers_.pop_back();
      return;
    }
  }
}

void LiveHub::tick() {
  std::vector<std::shared_ptr<WsPeer>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(peers_.size());
    for (const auto& w : peers_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  if (!live.empty()) {
    auto snapshot = feed_.latest();
    for (const auto& p : live) p->offer(snapshot);
  }
  timer_.expires_after(kTickInterval);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->tick();
  });
}

namespace {

// The kernel's send buffer for a live page (it doubles the figure for its
// own bookkeeping): enough for a fast link, little for a stuck one.
constexpr int kWsSendBuffer = 128 * 1024;
// A page is behind while the kernel holds more than this of its data unsent.
constexpr int kWsBehind = 16 * 1024;

// Bytes the kernel holds for the socket and has not sent yet; 0 if unknown.
int unsent_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : 0;
}

// Bytes the peer has acknowledged over the connection's life (Linux's
// tcp_info goes on past the fields the C library declares).
uint64_t bytes_acked(int fd) {
  struct {
    tcp_info base;
    uint64_t pacing_rate, max_pacing_rate, bytes_acked;
  } info{};
  static_assert(sizeof(tcp_info) % 8 == 0);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return 0;
  return info.bytes_acked;
}

template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, ContextPtr ctx, ConnSlot slot)
      : ws_(std::move(stream)), ctx_(std::move(ctx)), slot_(std::move(slot)) {}
  ~WsSession() override {
    if (registered_) ctx_->hub->remove(this);
  }

  asio::any_io_executor executor() { return ws_.get_executor(); }
  void shed() { beast::get_lowest_layer(ws_).close(); }

  void start(UpgradeRequest req) {
    shed_by(slot_, this->shared_from_this());
    // A browser page from another site may open a WebSocket here (no
    // same-origin rule applies to them): only the page's own origin may,
    // with this server's scheme.
    // Behind a reverse proxy that the server trusts, the scheme is the one
    // the proxy says the page came by (a TLS-terminating proxy: https).
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
      std::string_view scheme = kTls ? "https" : "http";
      beast::error_code ec;
      const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
      if (const auto proto = req.find("X-Forwarded-Proto"); proto != req.end() && !ec && ctx_->trusts(peer.address()))
        scheme = forwarded_scheme(std::string_view(proto->value().data(), proto->value().size())).value_or(scheme);
      const auto host = req[http::field::host];
      if (!origin_allowed(std::string_view(origin->value().data(), origin->value().size()),
                          std::string_view(host.data(), host.size()), scheme, ctx_->allowed_names))
        return refuse(req, 403);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kWsSendBuffer), ignored);
    websocket::stream_base::timeout opt = websocket::stream_base::timeout::suggested(beast::role_type::server);
    ws_.set_option(opt);
    ws_.read_message_max(64 * 1024);
    ws_.auto_fragment(false);  // one frame per snapshot: no per-4 KiB frame overhead
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "zilk"); }));
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void offer(std::shared_ptr<const std::string> snapshot) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), snapshot = std::move(snapshot)]() mutable {
      self->send(std::move(snapshot));
    });
  }

 private:
  void refuse(const UpgradeRequest& req, unsigned status) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), req.version());
    res->set(http::field::server, "zilk");
    res->keep_alive(false);
    res->prepare_payload();
    auto& stream = ws_.next_layer();
    beast::get_lowest_layer(stream).expires_after(ctx_->timeouts.request);
    http::async_write(stream, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      close_stream(self->ws_.next_layer(), self);
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    ws_.text(true);
    // Beast answers a close frame with the page's own code, also one that
    // no endpoint may send (5000 and above): the closing handshake for
    // those is a protocol error instead (RFC 6455, 7.4).
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ws_.reason().code < 5000) return;
      ws_.async_close(websocket::close_code::protocol_error,
                      [self = this->shared_from_this()](beast::error_code) {});
    });
    registered_ = true;
    ctx_->hub->add(this->shared_from_this());
    send(ctx_->hub->latest());  // the first snapshot goes out at once
    read();
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      if (!self->cursor_ && asks_for_feed(beast::buffers_to_string(self->in_.data()))) {
        self->cursor_.emplace();
        self->send(nullptr);  // the whole run goes out at once
      }
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void send(std::shared_ptr<const std::string> snapshot) {
    if (ended_) return;
    const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
    const auto now = std::chrono::steady_clock::now();
    if (sending_ || unsent_bytes(fd) > kWsBehind) {
      // Behind: skip this tick. Give up on a page whose link has taken no
      // byte for too long; one that is merely slow keeps its connection.
      if (const uint64_t acked = bytes_acked(fd); acked != acked_) {
        acked_ = acked;
        progress_at_ = now;
      } else if (now - progress_at_ > ctx_->timeouts.stuck) {
        // Reset rather than close: a closed socket would keep its unsent
        // data until the page's window opened, which it may never do.
        ended_ = true;
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        beast::get_lowest_layer(ws_).close();
      }
      return;
    }
    progress_at_ = now;
    if (cursor_) {
      // The page's own cursor decides; a skipped tick loses nothing.
      snapshot = cursor_->next(*ctx_->hub->state());
      if (!snapshot) return;
    }
    sending_ = std::move(snapshot);
    ws_.async_write(asio::buffer(*sending_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->sending_.reset();
      if (ec) self->end();
    });
  }

  void end() {
    ended_ = true;
    if (registered_) {
      registered_ = false;
      ctx_->hub->remove(this);
    }
  }

  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  websocket::stream<Stream, false> ws_;  // no permessage-deflate: never offered
  ContextPtr ctx_;
  ConnSlot slot_;
  beast::flat_buffer in_;
  std::shared_ptr<const std::string> sending_;
  std::chrono::steady_clock::time_point progress_at_;  // when the link last took data
  uint64_t acked_ = 0;
  std::optional<FeedCursor> cursor_;  // set once the page asks for the incremental feed
  bool registered_ = false;
  bool ended_ = false;
};

}  // namespace

template <class Stream>
void run_ws(Stream stream, UpgradeRequest req, ContextPtr ctx, ConnSlot slot) {
  std::make_shared<WsSession<Stream>>(std::move(stream), std::move(ctx), std::move(slot))->start(std::move(req));
}

template void run_ws<PlainStream>(PlainStream, UpgradeRequest, ContextPtr, ConnSlot);
template void run_ws<TlsStream>(TlsStream, UpgradeRequest, ContextPtr, ConnSlot);

}  // namespace zilk::web::net
