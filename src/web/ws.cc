// The live socket (Beast WebSocket) and the hub that feeds every page.
//
// Each page gets the latest snapshot at once, then one per 100 ms tick. The
// hub serialises once per tick and offers the same buffer to every page; a
// page still sending the previous snapshot skips the tick (nothing queues
// up), and a page whose send has made no progress for kStuckTimeout is
// disconnected. The session reads what the page sends, so pings are
// answered and a close from the page ends the session at once; the one
// message it heeds is a request for the incremental feed (feed.h), after
// which each tick sends what is new to this page instead of the snapshot.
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

// The authority part of an Origin ("http://host:port" → "host:port").
std::string_view origin_authority(std::string_view origin) {
  const auto sep = origin.find("://");
  return sep == std::string_view::npos ? origin : origin.substr(sep + 3);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, ContextPtr ctx) : ws_(std::move(stream)), ctx_(std::move(ctx)) {}
  ~WsSession() override {
    if (registered_) ctx_->hub->remove(this);
  }

  void start(UpgradeRequest req) {
    // A browser page from another site may open a WebSocket here (no
    // same-origin rule applies to them): only the page's own origin may.
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
      const auto host = req[http::field::host];
      const std::string_view o(origin->value().data(), origin->value().size());
      if (!same_text_ignoring_case(origin_authority(o), std::string_view(host.data(), host.size())))
        return refuse(req, 403);
    }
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
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    http::async_write(stream, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      close_stream(self->ws_.next_layer(), self);
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    ws_.text(true);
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
    if (sending_) {
      // The previous snapshot is still going out: skip this tick, and give
      // up on a page that has taken no new data for too long.
      if (std::chrono::steady_clock::now() - send_started_ > kStuckTimeout) {
        ended_ = true;
        beast::get_lowest_layer(ws_).close();
      }
      return;
    }
    if (cursor_) {
      // The page's own cursor decides; a skipped tick loses nothing.
      snapshot = cursor_->next(*ctx_->hub->state());
      if (!snapshot) return;
    }
    sending_ = std::move(snapshot);
    send_started_ = std::chrono::steady_clock::now();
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

  websocket::stream<Stream> ws_;
  ContextPtr ctx_;
  beast::flat_buffer in_;
  std::shared_ptr<const std::string> sending_;
  std::optional<FeedCursor> cursor_;  // set once the page asks for the incremental feed
  std::chrono::steady_clock::time_point send_started_;
  bool registered_ = false;
  bool ended_ = false;
};

}  // namespace

template <class Stream>
void run_ws(Stream stream, UpgradeRequest req, ContextPtr ctx) {
  std::make_shared<WsSession<Stream>>(std::move(stream), std::move(ctx))->start(std::move(req));
}

template void run_ws<PlainStream>(PlainStream, UpgradeRequest, ContextPtr);
template void run_ws<TlsStream>(TlsStream, UpgradeRequest, ContextPtr);

}  // namespace zilk::web::net
