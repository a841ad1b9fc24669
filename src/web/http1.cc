// HTTP/1.1 sessions (Beast) over a plain or TLS stream.
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

#include "web/net.h"

namespace zilk::web::net {
namespace {

template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, beast::flat_buffer initial, ContextPtr ctx)
      : stream_(std::move(stream)), buffer_(std::move(initial)), ctx_(std::move(ctx)) {}

  void start() { read_request(kRequestTimeout); }

 private:
  void read_request(std::chrono::seconds timeout) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    // One deadline covers the wait for the request and reading its headers.
    beast::get_lowest_layer(stream_).expires_after(timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close_stream(stream_, this->shared_from_this());
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::unexpected_body || ec == http::error::body_limit) return refuse(413);
    if (ec) return;  // timeout, reset, malformed request: drop the connection
    auto& req = parser_->get();
    Request r;
    r.method = {req.method_string().data(), req.method_string().size()};
    r.target = {req.target().data(), req.target().size()};
    if (auto it = req.find(http::field::authorization); it != req.end())
      r.authorization = std::string_view(it->value().data(), it->value().size());
    if (auto it = req.find(http::field::accept); it != req.end())
      r.accept = std::string_view(it->value().data(), it->value().size());
    Response res = ctx_->router(r);
    if (res.websocket) {
      if (ctx_->hub && beast::websocket::is_upgrade(req)) {
        beast::get_lowest_layer(stream_).expires_never();
        return run_ws(std::move(stream_), parser_->release(), ctx_);
      }
      res = Response::status_only(400);  // /ws without a WebSocket upgrade
    }
    write(std::move(res), req.version(), req.keep_alive(), req.method() == http::verb::head);
  }

  void write(Response res, unsigned version, bool keep_alive, bool head) {
    response_.emplace();
    auto& msg = *response_;
    msg.version(version);
    msg.result(static_cast<unsigned>(res.status));
    msg.set(http::field::server, "zilk");
    if (!res.content_type.empty())
      msg.set(http::field::content_type, beast::string_view(res.content_type.data(), res.content_type.size()));
    msg.keep_alive(keep_alive);
    msg.content_length(res.body.size());
    if (!head) msg.body() = http::span_body<const char>::value_type(res.body.data(), res.body.size());
    keep_ = std::move(res.keep);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(stream_, msg,
                      [self = this->shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                        self->on_write(ec, keep_alive);
                      });
  }

  void on_write(beast::error_code ec, bool keep_alive) {
    response_.reset();
    keep_.reset();
    if (ec) return;
    if (!keep_alive) return close_stream(stream_, this->shared_from_this());
    read_request(kIdleTimeout);
  }

  // Answers a request the session will not read to the end, then closes.
  void refuse(int status) {
    Response res = Response::status_only(status);
    write(std::move(res), 11, false, false);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  ContextPtr ctx_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::span_body<const char>>> response_;
  std::shared_ptr<const void> keep_;
};

}  // namespace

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
void run_http1(Stream stream, beast::flat_buffer initial, ContextPtr ctx) {
  std::make_shared<Http1Session<Stream>>(std::move(stream), std::move(initial), std::move(ctx))->start();
}

template void run_http1<PlainStream>(PlainStream, beast::flat_buffer, ContextPtr);
template void run_http1<TlsStream>(TlsStream, beast::flat_buffer, ContextPtr);

}  // namespace zilk::web::net
