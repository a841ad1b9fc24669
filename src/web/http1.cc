// HTTP/1.1 sessions (Beast) over a plain or TLS stream.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <array>
#include <optional>
#include <string>

#include "web/net.h"

namespace zilk::web::net {
namespace {

constexpr size_t kReadSize = 4096;

// The length of the header block at the start of `data`, through its empty
// line; 0 while it is incomplete; -1 when its bytes cannot be those of a
// well-formed request: NUL or another control byte, a bare LF or CR, or a
// line folded onto the one before (obs-fold).
long header_block_length(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      if (i == 0 || data[i - 1] != '\r') return -1;
      if (i + 1 == data.size()) return 0;
      const char next = data[i + 1];
      if (next == ' ' || next == '\t') return -1;
      if (next == '\r') {
        if (i + 2 == data.size()) return 0;
        return data[i + 2] == '\n' ? static_cast<long>(i + 3) : -1;
      }
    } else if (c == '\r') {
      if (i + 1 < data.size() && data[i + 1] != '\n') return -1;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return -1;
    }
  }
  return 0;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// HTTP/1.1 on one connection. The session frames each request's header
// block itself and checks its bytes before Beast parses it, so that what is
// malformed is answered (400; 505 for a version other than 1.x) and the
// connection closed. Deadlines: the first request's headers have
// `timeouts.request` from the accept; a kept-alive connection waits
// `timeouts.idle` for the next request to begin, whose headers then have
// `timeouts.request` from its first byte. A response goes out a piece at a
// time, each piece with `timeouts.idle` to move some bytes, so a slow
// reader is served and only an idle one is cut.
template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, beast::flat_buffer initial, ContextPtr ctx, ConnSlot slot)
      : stream_(std::move(stream)), buffer_(std::move(initial)), ctx_(std::move(ctx)), slot_(std::move(slot)) {}

  void start() {
    shed_by(slot_, this->shared_from_this());
    account_ = ctx_->budget->open(cutter(this->shared_from_this()));
    headers_deadline_ = std::chrono::steady_clock::now() + ctx_->timeouts.request;
    read_headers();
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  void shed() { lowest().close(); }
  void cut() { reset_stream(stream_); }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // A kept-alive connection, between requests.
  void await_next() {
    slot_.set_state(ConnState::Idle);
    if (buffer_.size() > 0) return begin_next();  // pipelined
    lowest().expires_after(ctx_->timeouts.idle);
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->on_read_error(ec);
                              self->buffer_.commit(n);
                              self->begin_next();
                            });
  }

  void begin_next() {
    slot_.set_state(ConnState::Busy);
    headers_deadline_ = std::chrono::steady_clock::now() + ctx_->timeouts.request;
    read_headers();
  }

  void read_headers() {
    // Empty lines before a request line are allowed, and skipped.
    while (buffered().starts_with("\r\n")) buffer_.consume(2);
    const long n = header_block_length(buffered());
    if (n < 0) return refuse(400);
    if (static_cast<size_t>(n) > kHeaderLimit || (n == 0 && buffer_.size() >= kHeaderLimit)) return refuse(431);
    if (n > 0) return on_headers(static_cast<size_t>(n));
    lowest().expires_at(headers_deadline_);
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = this->shared_from_this()](beast::error_code ec, size_t got) {
                              if (ec) return self->on_read_error(ec);
                              self->buffer_.commit(got);
                              self->read_headers();
                            });
  }

  void on_read_error(beast::error_code ec) {
    // The peer closing between requests ends the connection politely;
    // anything else (a time-out, a reset, a request cut short) drops it.
    if (ec == asio::error::eof && buffer_.size() == 0) close_stream(stream_, this->shared_from_this());
  }

  void on_headers(size_t n) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    beast::error_code ec;
    parser_->put(asio::buffer(buffer_.data().data(), n), ec);
    buffer_.consume(n);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::bad_version) return refuse(505);
    if (ec || !parser_->is_header_done()) return refuse(400);
    auto& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) return refuse(505);
    if (req.count(http::field::content_length) > 0 && req.count(http::field::transfer_encoding) > 0)
      return refuse(400);
    const size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() == 11)) return refuse(400);
    if (!parser_->is_done()) return refuse(413);  // a body follows: these routes take none

    Request r;
    r.method = {req.method_string().data(), req.method_string().size()};
    r.target = {req.target().data(), req.target().size()};
    if (hosts == 1) r.host = {req[http::field::host].data(), req[http::field::host].size()};
    // The absolute form (a proxy's): the authority names the host.
    for (const std::string_view scheme : {"http://", "https://"}) {
      if (!starts_with_ignoring_case(r.target, scheme)) continue;
      const auto rest = r.target.substr(scheme.size());
      const auto path_start = std::min(rest.find('/'), rest.find('?'));
      r.host = rest.substr(0, path_start);
      target_ = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
      if (target_.front() == '?') target_.insert(0, "/");
      r.target = target_;
      break;
    }
    if (auto it = req.find(http::field::authorization); it != req.end())
      r.authorization = std::string_view(it->value().data(), it->value().size());
    if (auto it = req.find(http::field::accept); it != req.end())
      r.accept = std::string_view(it->value().data(), it->value().size());
    Response res = ctx_->router(r);
    if (res.websocket) {
      if (ctx_->hub && beast::websocket::is_upgrade(req)) {
        lowest().expires_never();
        slot_.set_state(ConnState::Busy);
        return run_ws(std::move(stream_), parser_->release(), ctx_, std::move(slot_));
      }
      res = Response::status_only(400);  // /ws without a WebSocket upgrade
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive(), head = req.method() == http::verb::head;
    if (!res.build) return write(std::move(res), version, keep_alive, head);
    // A large document: built within the budget, then written here. The
    // wait is bounded by the budget's grace time, not the stream's.
    // (No operation is pending meanwhile: the build holds the session.)
    lowest().expires_never();
    auto self = this->shared_from_this();
    std::weak_ptr<Http1Session> alive = self;
    account_->submit(
        std::move(res.build),
        [self = std::move(self), version, keep_alive, head](Response built) {
          auto ex = self->stream_.get_executor();
          asio::post(ex, [self, built = std::move(built), version, keep_alive, head]() mutable {
            self->write(std::move(built), version, keep_alive, head);
          });
        },
        alive);
  }

  // The status line and headers are written here rather than by Beast's
  // serializer: for the small answers most requests get, its buffer
  // sequences cost more than the rest of the request's handling together.
  // Header values are the server's own constants, never a request's bytes.
  void write(Response res, unsigned version, bool keep_alive, bool head) {
    head_.clear();
    head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(res.status);
    head_ += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\nServer: zilk\r\n";
    const auto field = [this](std::string_view name, std::string_view value) {
      if (value.empty()) return;
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    };
    field("Content-Type", res.content_type);
    field("WWW-Authenticate", res.www_authenticate);
    field("Allow", res.allow);
    field("Retry-After", res.retry_after);
    if (res.nosniff) field("X-Content-Type-Options", "nosniff");
    if (version == 10 && keep_alive) head_ += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) head_ += "Connection: close\r\n";
    head_ += "Content-Length: ";
    head_ += std::to_string(res.body.size());
    head_ += "\r\n\r\n";
    body_ = head ? std::string_view() : res.body;
    sent_ = 0;
    keep_ = std::move(res.keep);
    keep_alive_ = keep_alive;
    write_some();
  }

  void write_some() {
    lowest().expires_after(ctx_->timeouts.idle);
    std::array<asio::const_buffer, 2> rest;
    if (sent_ < head_.size()) {
      rest = {asio::buffer(head_.data() + sent_, head_.size() - sent_), asio::buffer(body_.data(), body_.size())};
    } else {
      const size_t at = sent_ - head_.size();
      rest = {asio::buffer(body_.data() + at, body_.size() - at), asio::const_buffer()};
    }
    stream_.async_write_some(rest, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->sent_ += n;
      if (!ec && self->sent_ < self->head_.size() + self->body_.size()) return self->write_some();
      self->on_written(ec);
    });
  }

  void on_written(beast::error_code ec) {
    body_ = {};
    keep_.reset();
    if (ec) return;
    slot_.set_state(ConnState::Idle);
    if (!keep_alive_) return close_stream(stream_, this->shared_from_this());
    await_next();
  }

  // Answers a request the session will not serve, then closes.
  void refuse(int status) { write(Response::status_only(status), 11, false, false); }

  Stream stream_;
  beast::flat_buffer buffer_;
  ContextPtr ctx_;
  ConnSlot slot_;
  std::chrono::steady_clock::time_point headers_deadline_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string target_;
  std::string head_;       // the answer's status line and headers
  std::string_view body_;  // its body (none for HEAD), within keep_ or a constant
  size_t sent_ = 0;        // bytes of head_ and then body_ written
  std::shared_ptr<const void> keep_;
  bool keep_alive_ = false;
  std::shared_ptr<BudgetAccount> account_;
};

}  // namespace

void reset_stream(PlainStream& s) {
  beast::error_code ignored;
  s.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  s.close();
}

void reset_stream(TlsStream& s) { reset_stream(beast::get_lowest_layer(s)); }

void close_stream(PlainStream& s, std::shared_ptr<void>) {
  beast::error_code ec;
  s.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  s.close();
}

void close_stream(TlsStream& s, std::shared_ptr<void> keep) {
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
  s.async_shutdown([&s, keep = std::move(keep)](beast::error_code) { beast::get_lowest_layer(s).close(); });
}

template <class Stream>
void run_http1(Stream stream, beast::flat_buffer initial, ContextPtr ctx, ConnSlot slot) {
  std::make_shared<Http1Session<Stream>>(std::move(stream), std::move(initial), std::move(ctx), std::move(slot))
      ->start();
}

template void run_http1<PlainStream>(PlainStream, beast::flat_buffer, ContextPtr, ConnSlot);
template void run_http1<TlsStream>(TlsStream, beast::flat_buffer, ContextPtr, ConnSlot);

}  // namespace zilk::web::net
