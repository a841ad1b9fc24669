// The listener, the TLS configuration and the runtime of both dashboards.
#include "web/server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "web/feed.h"
#include "web/net.h"

namespace zilk::web {

std::string SocketAddress::to_string() const {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text))
    return "[" + std::string(text) + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  static constexpr unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 && std::memcmp(buf, kV6Loopback, 16) == 0;
}

namespace net {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// --- TLS configuration from PEM files --------------------------------------

// The whole file, or false with the operating system's error in `error`.
bool read_file(const std::filesystem::path& p, std::string& out, std::string& error) {
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = core::os_error_text(errno ? errno : EIO);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = core::os_error_text(errno ? errno : EIO);
    return false;
  }
  out = ss.str();
  return true;
}

struct PemSection {
  std::string label;
  std::string text;  // BEGIN line through END line
};

// Splits PEM text into its sections; nullopt when a section is unterminated
// or mislabelled. Text outside sections is ignored, as PEM allows.
std::optional<std::vector<PemSection>> pem_sections(const std::string& text) {
  std::vector<PemSection> out;
  size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  while ((pos = text.find(kBegin, pos)) != std::string::npos) {
    const size_t label_start = pos + kBegin.size();
    const size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string::npos) return std::nullopt;
    std::string label = text.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string::npos) return std::nullopt;
    const std::string end_line = std::string(kEnd) + label + std::string(kDashes);
    const size_t end = text.find(end_line, label_end);
    if (end == std::string::npos) return std::nullopt;
    out.push_back({std::move(label), text.substr(pos, end + end_line.size() - pos)});
    pos = end + end_line.size();
  }
  return out;
}

std::string tls_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS configuration rejected";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
BioPtr memory_bio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  static constexpr unsigned char kOffered[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kOffered, sizeof kOffered, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

core::Result<std::shared_ptr<ssl::context>, std::string> make_tls_context(const std::filesystem::path& cert_path,
                                                                         const std::filesystem::path& key_path) {
  std::string cert_text, key_text, error;
  if (!read_file(cert_path, cert_text, error) || !read_file(key_path, key_text, error)) return error;

  ERR_clear_error();
  std::vector<X509*> chain;
  auto free_chain = [&] {
    for (auto* c : chain) X509_free(c);
    chain.clear();
  };
  const auto cert_sections = pem_sections(cert_text);
  if (!cert_sections) return std::string("failed to parse certificate");
  for (const auto& s : *cert_sections) {
    if (s.label != "CERTIFICATE") continue;
    auto bio = memory_bio(s.text);
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) {
      free_chain();
      ERR_clear_error();
      return std::string("failed to parse certificate");
    }
    chain.push_back(c);
  }

  const auto key_sections = pem_sections(key_text);
  if (!key_sections) {
    free_chain();
    return std::string("failed to parse PEM");
  }
  std::vector<const PemSection*> keys;
  for (const auto& s : *key_sections)
    if (s.label == "PRIVATE KEY" || s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY") keys.push_back(&s);
  if (keys.empty()) {
    free_chain();
    return std::string("The private key file contained no keys");
  }
  if (keys.size() > 1) {
    free_chain();
    return std::string("The private key file containsed multiple keys (it must only contain one)");
  }
  auto key_bio = memory_bio(keys[0]->text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!key) {
    free_chain();
    ERR_clear_error();
    return std::string("failed to parse PEM");
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  std::optional<std::string> failure;
  if (chain.empty()) {
    failure = "no certificates found in the certificate file";
  } else if (SSL_CTX_use_certificate(native, chain[0]) != 1) {
    failure = tls_error_text();
  } else {
    for (size_t i = 1; i < chain.size() && !failure; ++i)
      if (SSL_CTX_add1_chain_cert(native, chain[i]) != 1) failure = tls_error_text();
  }
  if (!failure && SSL_CTX_use_PrivateKey(native, key) != 1) failure = tls_error_text();
  if (!failure && SSL_CTX_check_private_key(native) != 1) failure = tls_error_text();
  EVP_PKEY_free(key);
  free_chain();
  if (failure) return *failure;
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

// --- Accepting and protocol detection --------------------------------------

// Reads the first bytes of a plain connection: the HTTP/2 preface selects
// HTTP/2 (prior knowledge), anything else HTTP/1.1.
class Detector : public std::enable_shared_from_this<Detector> {
 public:
  Detector(tcp::socket socket, ContextPtr ctx) : stream_(std::move(socket)), ctx_(std::move(ctx)) {}
  void start() {
    stream_.expires_after(kRequestTimeout);
    read();
  }

 private:
  void read() {
    stream_.async_read_some(buffer_.prepare(kH2Preface.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }
  void on_read(beast::error_code ec, size_t n) {
    if (ec) return;
    buffer_.commit(n);
    const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (got != kH2Preface.substr(0, got.size())) return run_http1(std::move(stream_), std::move(buffer_), ctx_);
    if (got.size() < kH2Preface.size()) return read();
    run_http2(std::move(stream_), std::string(got), ctx_);
  }

  PlainStream stream_;
  beast::flat_buffer buffer_;
  ContextPtr ctx_;
};

// TLS: handshake, then ALPN "h2" selects HTTP/2, anything else HTTP/1.1.
class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(tcp::socket socket, ssl::context& tls, ContextPtr ctx)
      : stream_(std::move(socket), tls), ctx_(std::move(ctx)) {}
  void start() {
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

 private:
  void on_handshake(beast::error_code ec) {
    if (ec) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0) return run_http2(std::move(stream_), std::string(), ctx_);
    run_http1(std::move(stream_), beast::flat_buffer(), ctx_);
  }
  TlsStream stream_;
  ContextPtr ctx_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls, ContextPtr ctx)
      : ioc_(ioc), acceptor_(std::move(acceptor)), tls_(std::move(tls)), ctx_(std::move(ctx)) {}
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec,
                                                                                 tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        if (self->tls_)
          std::make_shared<TlsHandshake>(std::move(socket), *self->tls_, self->ctx_)->start();
        else
          std::make_shared<Detector>(std::move(socket), self->ctx_)->start();
      }
      // Out of descriptors or similar: keep accepting; the error is transient.
      self->accept();
    });
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> tls_;
  ContextPtr ctx_;
};

std::string system_error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::os_error_text(ec.value());
  return ec.message();
}

}  // namespace
}  // namespace net

ServeResult serve_router(Router router, const SocketAddress& address, const WebSecurity& security, Role required,
                         SharedState live) {
  namespace asio = net::asio;
  using tcp = asio::ip::tcp;
  std::shared_ptr<asio::ssl::context> tls;
  if (security.has_tls()) {
    auto made = net::make_tls_context(*security.tls_cert, *security.tls_key);
    if (!made) return made.error();
    tls = std::move(*made);
  }

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return "invalid IP address syntax: " + address.host;
  const tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return net::system_error_text(ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return net::system_error_text(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return net::system_error_text(ec);

  auto ctx = std::make_shared<net::ServerContext>();
  ctx->router = security.apply(std::move(router), required);
  if (live) {
    ctx->hub = std::make_shared<net::LiveHub>(ioc, std::move(live));
    ctx->hub->start();
  }
  std::make_shared<net::Listener>(ioc, std::move(acceptor), std::move(tls), std::move(ctx))->accept();

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.push_back(core::spawn_thread([&ioc] { ioc.run(); }));
  ioc.run();
  for (auto& t : workers) t.join();
  return {};
}

ServeResult serve_with_labels(core::Receiver<core::Event> events, const LabelList& labels,
                              const SocketAddress& address, const WebSecurity& security, LiveRunInfo run) {
  return serve_with_baseline(std::move(events), labels, Baseline{}, address, security, std::move(run));
}

ServeResult serve_with_baseline(core::Receiver<core::Event> events, const LabelList& labels, Baseline baseline,
                                const SocketAddress& address, const WebSecurity& security, LiveRunInfo run) {
  auto state = spawn_state_with_labels(std::move(events), labels);
  auto router = app_with_baseline(std::make_shared<const Baseline>(std::move(baseline)));
  router = with_metrics(std::move(router), live_metrics_source(state, std::move(run)));
  return serve_router(std::move(router), address, security, Role::Viewer, std::move(state));
}

ServeResult serve_project(Project project, const SocketAddress& address, const WebSecurity& security,
                          const std::optional<std::filesystem::path>& metrics_log_dir) {
  auto router = app_project(std::make_shared<const Project>(std::move(project)));
  if (metrics_log_dir) router = with_metrics(std::move(router), project_metrics_source(*metrics_log_dir));
  return serve_router(std::move(router), address, security, Role::Admin);
}

ServeResult serve_metrics_only(const std::filesystem::path& log_dir, const SocketAddress& address,
                               const WebSecurity& security) {
  return serve_router(metrics_only_router(project_metrics_source(log_dir)), address, security, Role::Viewer);
}

}  // namespace zilk::web
