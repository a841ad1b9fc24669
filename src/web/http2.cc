// HTTP/2 sessions (nghttp2 server sessions) over a plain or TLS stream.
//
// The session is driven by memory: bytes read from the stream go into
// nghttp2_session_mem_recv, and whatever nghttp2_session_mem_send produces is
// written out, one write in flight at a time. Every stream is answered
// through the same router as HTTP/1.1. Request bodies are refused (413), a
// header block over kHeaderLimit resets its stream, and at most kMaxH2Streams
// run at once. /ws is not offered over HTTP/2 (no extended CONNECT), so
// browsers open the live socket on an HTTP/1.1 connection.
//
// Activity is a request received or answer bytes sent; frames that ask
// for nothing (PING, SETTINGS, WINDOW_UPDATE) are not, so they keep no
// connection open. A connection with no stream open and no activity for the
// idle time-out is ended with GOAWAY. A stream whose answer has sent no byte
// for the stuck time-out (the peer gives it no window) is reset, and when no
// answer on the connection moved in that time, the connection is ended too
// (GOAWAY, then closed). A write that moves no byte for the idle time-out
// closes the connection at once. Large answers are built within the
// server's memory budget (budget.h); a peer that resets many streams whose
// large answers it asked for is sent GOAWAY (rapid reset).
#include <nghttp2/nghttp2.h>

#include <boost/asio/write.hpp>
#include <array>
#include <cstring>
#include <map>

#include "web/net.h"

namespace zilk::web::net {
namespace {

struct H2Stream {
  std::string method, path, authorization, authority;
  bool has_authorization = false;
  std::optional<std::string> accept;
  size_t header_bytes = 0;
  Response response;
  size_t sent = 0;
  bool responding = false;  // its answer's body is being sent
  bool deferred = false;    // its answer is a large document (built, or being built)
  std::chrono::steady_clock::time_point progress;  // when its answer last sent a byte
  std::shared_ptr<const void> alive = std::make_shared<char>();  // expires with the stream
};

// Rapid reset: resets of streams whose large answers were asked for that a
// connection may make in a burst, and how many come back a second.
constexpr double kResetBurst = 32, kResetsPerSecond = 2;

template <class Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  Http2Session(Stream stream, std::string initial, ContextPtr ctx, ConnSlot slot)
      : stream_(std::move(stream)),
        pending_(std::move(initial)),
        ctx_(std::move(ctx)),
        slot_(std::move(slot)),
        watchdog_(stream_.get_executor()) {}
  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }
  void shed() { beast::get_lowest_layer(stream_).close(); }
  void cut() {
    finished_ = true;
    watchdog_.cancel();
    reset_stream(stream_);
  }

  void start() {
    shed_by(slot_, this->shared_from_this());
    account_ = ctx_->budget->open(cutter(this->shared_from_this()));
    beast::get_lowest_layer(stream_).expires_never();  // the watchdog keeps time from here
    last_active_ = last_write_ = last_data_ = reset_refill_ = std::chrono::steady_clock::now();
    watch();
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxH2Streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderLimit)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (!pending_.empty()) {
      const auto n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(pending_.data()),
                                              pending_.size());
      pending_.clear();
      if (n < 0) return;
    }
    flush();
    read();
  }

 private:
  static Http2Session* self_of(void* user) { return static_cast<Http2Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self_of(user)->streams_[frame->hd.stream_id];
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& streams = self_of(user)->streams_;
    const auto it = streams.find(frame->hd.stream_id);
    if (it == streams.end()) return 0;
    H2Stream& s = it->second;
    // Counts a field as HTTP/2 does, with 32 bytes of overhead: `:method` with `GET` adds 7 + 3 +
    // 32 = 42. The check comes before the value is stored, and this error code makes nghttp2 reset
    // the one stream and keep the connection.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > kHeaderLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // `host` only stands in for a missing :authority; of repeated authorization or accept fields
    // the first counts.
    if (n == ":method") s.method = v;
    else if (n == ":path") s.path = v;
    else if (n == ":authority" || (n == "host" && s.authority.empty())) s.authority = v;
    else if (n == "authorization" && !s.has_authorization) {
      s.authorization = v;
      s.has_authorization = true;
    } else if (n == "accept" && !s.accept) {
      s.accept = v;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = self_of(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) return self->on_reset(frame->hd.stream_id);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    H2Stream& s = it->second;
    self->last_active_ = std::chrono::steady_clock::now();
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.response = Response::status_only(413);  // these routes take no request body
    } else {
      Request req;
      req.method = s.method;
      req.target = s.path;
      if (s.has_authorization) req.authorization = s.authorization;
      req.host = s.authority;
      if (s.accept) req.accept = *s.accept;
      s.response = self->ctx_->router(req);
      self->served_ = true;
      if (s.response.websocket) s.response = Response::status_only(400);
      if (s.response.build) return self->defer(frame->hd.stream_id, s);
      if (s.method == "HEAD") s.response.body = {};
    }
    return self->respond(session, frame->hd.stream_id, s);
  }

  // Hands a large document's build to the budget; its answer goes out when
  // built, if the stream is still open then.
  int defer(int32_t id, H2Stream& s) {
    s.deferred = true;
    std::weak_ptr<Http2Session> weak = this->shared_from_this();
    std::weak_ptr<const void> alive = s.alive;
    account_->submit(
        std::move(s.response.build),
        [weak, alive, id, ex = stream_.get_executor()](Response built) {
          asio::post(ex, [weak, alive, id, built = std::move(built)]() mutable {
            const auto self = weak.lock();
            if (!self || alive.expired() || self->finished_) return;
            const auto it = self->streams_.find(id);
            if (it == self->streams_.end()) return;
            it->second.response = std::move(built);
            if (it->second.method == "HEAD") it->second.response.body = {};
            if (self->respond(self->session_, id, it->second) != 0) return self->shed();
            self->flush();
          });
        },
        alive);
    return 0;
  }

  // The peer reset a stream. Resetting streams whose large answers it
  // asked for, faster than the allowance comes back, ends the connection.
  int on_reset(int32_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.deferred) return 0;
    const auto now = std::chrono::steady_clock::now();
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + std::chrono::duration<double>(now - reset_refill_).count() *
                                                             kResetsPerSecond);
    reset_refill_ = now;
    reset_tokens_ -= 1;
    if (reset_tokens_ < 0 && !ending_) {
      // (Within nghttp2's callback: the GOAWAY goes out with the next flush.)
      ending_ = true;
      ending_at_ = now;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) {
      auto* self = self_of(user);
      self->last_active_ = self->last_data_ = std::chrono::steady_clock::now();
    }
    return 0;
  }

  int respond(nghttp2_session* session, int32_t id, H2Stream& s) {
    const std::string status = std::to_string(s.response.status);
    const std::string length = std::to_string(s.response.body.size());
    std::vector<nghttp2_nv> headers;
    auto add = [&](std::string_view n, std::string_view v) {
      headers.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                         NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    add("server", "zilk");
    if (!s.response.content_type.empty()) add("content-type", s.response.content_type);
    if (!s.response.www_authenticate.empty()) add("www-authenticate", s.response.www_authenticate);
    if (!s.response.allow.empty()) add("allow", s.response.allow);
    if (!s.response.retry_after.empty()) add("retry-after", s.response.retry_after);
    if (s.response.nosniff) add("x-content-type-options", "nosniff");
    add("content-length", length);
    if (s.response.body.empty())
      return nghttp2_submit_response(session, id, headers.data(), headers.size(), nullptr);
    s.responding = true;
    s.progress = std::chrono::steady_clock::now();
    nghttp2_data_provider provider;
    provider.source.ptr = &s;
    provider.read_callback = read_body;
    return nghttp2_submit_response(session, id, headers.data(), headers.size(), &provider);
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const size_t n = std::min(length, s->response.body.size() - s->sent);
    std::memcpy(buf, s->response.body.data() + s->sent, n);
    s->sent += n;
    if (n > 0) s->progress = std::chrono::steady_clock::now();
    if (s->sent == s->response.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    self_of(user)->streams_.erase(id);
    return 0;
  }

  void read() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(in_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      if (self->finished_) {
        // Ended (GOAWAY) while this read waited: finish() cancelled it, and
        // the draining starts now that no read is pending.
        if (self->ending_) self->drain_for_a_moment();
        return;
      }
      if (ec) return;
      const auto rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
      if (rv < 0) return self->shed();
      self->flush();
      self->update_state();
      if (self->done()) {
        if (!self->writing_) self->finish();
        return;
      }
      self->read();
    });
  }

  // Gathers frames until out_ holds 64 KiB or nghttp2 has no more. They are copied because
  // nghttp2's pointer is good only until the next call. The size is checked before each pull, so
  // the last one can carry out_ past the cap. out_ must not change during a write, hence the early
  // return; the write's handler calls flush() again for what was queued meanwhile.
  void flush() {
    if (writing_) return;
    out_.clear();
    while (out_.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) return;
    writing_ = true;
    last_write_ = std::chrono::steady_clock::now();
    write_some(0);
  }

  void write_some(size_t from) {
    stream_.async_write_some(asio::buffer(out_.data() + from, out_.size() - from),
                             [self = this->shared_from_this(), from](beast::error_code ec, size_t n) {
                               if (ec) {
                                 self->writing_ = false;
                                 return self->shed();
                               }
                               self->last_write_ = std::chrono::steady_clock::now();
                               if (from + n < self->out_.size()) return self->write_some(from + n);
                               self->writing_ = false;
                               self->flush();
                               self->update_state();
                               if (!self->writing_ && self->done()) self->finish();
                             });
  }

  // Keeps the connection's time-outs (see the top of this file), looking
  // again every quarter of the shorter one.
  void watch() {
    const auto now = std::chrono::steady_clock::now();
    const auto idle = ctx_->timeouts.idle, stuck = ctx_->timeouts.stuck;
    if (writing_ && now - last_write_ >= idle) return shed();
    if (!ending_) {
      bool reset = false;
      for (auto& [id, s] : streams_) {
        if (!s.responding || now - s.progress < stuck) continue;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        s.responding = false;
        reset = true;
      }
      if (reset) stalled_at_ = now;
      if (!reset && stalled_at_ && now - *stalled_at_ >= stuck / 4 && now - last_data_ >= stuck) {
        end(NGHTTP2_ENHANCE_YOUR_CALM);  // streams reset, and still nothing moved: the peer does not read
      } else if (streams_.empty() && now - last_active_ >= idle) {
        end(NGHTTP2_NO_ERROR);
      } else if (reset) {
        flush();
      }
    } else if (now - ending_at_ >= std::chrono::seconds(5)) {
      return shed();  // GOAWAY sent (or not): the peer has had its time to go
    }
    if (finished_) return;
    watchdog_.expires_after(std::min(idle, stuck) / 4);
    watchdog_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->finished_) self->watch();
    });
  }

  // Ends the session with GOAWAY carrying `code`; the connection closes
  // once it is written.
  void end(uint32_t code) {
    ending_ = true;
    ending_at_ = std::chrono::steady_clock::now();
    nghttp2_session_terminate_session(session_, code);
    flush();
    if (!writing_ && done()) finish();
  }

  // Tells the connection table whether this connection may be shed.
  void update_state() {
    // Fresh lasts until the router has answered a request. state_ holds what was last reported, so
    // the slot hears only of changes.
    const ConnState now = !streams_.empty() ? ConnState::Busy : served_ ? ConnState::Idle : ConnState::Fresh;
    if (now != state_) slot_.set_state(state_ = now);
  }

  bool done() const { return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_); }
  void finish() {
    if (finished_) return;
    finished_ = true;
    watchdog_.cancel();
    if (!ending_) return close_stream(stream_, this->shared_from_this());
    // After a GOAWAY the peer may still be sending: what it sends is read
    // and dropped for a moment, since closing with unread bytes would reset
    // the connection and take the GOAWAY from the peer before it reads it.
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      beast::error_code ignored;
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    // One read at a time on a stream: a read still waiting (the session was
    // ended by its watchdog) is cancelled first, and its handler drains.
    if (reading_) return beast::get_lowest_layer(stream_).cancel();
    drain_for_a_moment();
  }
  void drain_for_a_moment() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(in_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) return self->drain();
      close_stream(self->stream_, self);
    });
  }

  Stream stream_;
  std::string pending_;
  ContextPtr ctx_;
  ConnSlot slot_;
  asio::steady_timer watchdog_;
  std::shared_ptr<BudgetAccount> account_;
  std::chrono::steady_clock::time_point last_active_, last_write_, last_data_;
  bool ending_ = false;
  std::chrono::steady_clock::time_point ending_at_;
  std::optional<std::chrono::steady_clock::time_point> stalled_at_;  // when streams were last reset for stalling
  double reset_tokens_ = kResetBurst;
  std::chrono::steady_clock::time_point reset_refill_;
  ConnState state_ = ConnState::Fresh;
  bool served_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Stream> streams_;
  std::array<uint8_t, 16 * 1024> in_{};
  std::string out_;
  bool writing_ = false;
  bool reading_ = false;  // a read of the connection is pending
  bool finished_ = false;
};

}  // namespace

template <class Stream>
void run_http2(Stream stream, std::string initial, ContextPtr ctx, ConnSlot slot) {
  std::make_shared<Http2Session<Stream>>(std::move(stream), std::move(initial), std::move(ctx), std::move(slot))
      ->start();
}

// The template's body is visible only in this source, so both stream types are instantiated here
// for others to link against.
template void run_http2<PlainStream>(PlainStream, std::string, ContextPtr, ConnSlot);
template void run_http2<TlsStream>(TlsStream, std::string, ContextPtr, ConnSlot);

}  // namespace zilk::web::net
