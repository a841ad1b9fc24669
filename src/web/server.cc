// The listener, the TLS configuration and the runtime of both dashboards.
#include "store/run_dir.h"
#include "web/media.h"
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/thread.h"
#include "store/runs.h"
#include "web/feed.h"
#include "web/net.h"

namespace zilk::web {

// An IPv6 host is parsed and printed again, which shortens it, and is put in brackets so that its
// colons stay apart from the port's: "0:0:0:0:0:0:0:1" with port 80 gives "[::1]:80". Other hosts
// are used as they are.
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

// 24 bytes, the fixed opening of an HTTP/2 connection; Detector matches incoming bytes against its
// prefixes.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// --- TLS configuration from PEM files --------------------------------------

// A certificate or key file is small; reading stops past this, so that a
// wrong path (a device, a huge file) cannot fill memory.
constexpr size_t kMaxPemFile = 1 << 20;

// The whole file, or false with the error in `error`, which names the
// option and the path: the operating system's, or that the file is not a
// regular file, or larger than any PEM file zilk reads.
bool read_file(std::string_view option, const std::filesystem::path& p, std::string& out, std::string& error) {
  const std::string where = std::string(option) + " " + p.string() + ": ";
  const core::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = where + core::os_error_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = where + "a directory, not a PEM file";
    return false;
  }
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = where + core::os_error_text(errno);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxPemFile) {
      error = where + "larger than 1 MiB, not a PEM file";
      return false;
    }
  }
  return true;
}

// One BEGIN/END block, with its markers kept in `text` so that OpenSSL's PEM readers can take it
// alone.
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
    // A line break in the label means the BEGIN line has no closing dashes of its own and the
    // search ran on into a later line.
    if (label.find('\n') != std::string::npos) return std::nullopt;
    const std::string end_line = std::string(kEnd) + label + std::string(kDashes);
    // The END line must carry the same label as its BEGIN line; the next search starts after it,
    // so sections cannot overlap.
    const size_t end = text.find(end_line, label_end);
    if (end == std::string::npos) return std::nullopt;
    out.push_back({std::move(label), text.substr(pos, end + end_line.size() - pos)});
    pos = end + end_line.size();
  }
  return out;
}

// Takes the oldest queued OpenSSL error and drops the rest, so that a later failure on this thread
// is not reported with a stale text. An empty queue gives the general message.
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
// The BIO reads the string's bytes in place without copying them, so `s` must outlive it. The cast
// to int holds because read_file bounds the size of the text.
BioPtr memory_bio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// PEM reading asks this for a pass phrase; with none given, OpenSSL's own
// would prompt on the terminal and block the server's start.
int no_passphrase(char*, int, int, void*) { return -1; }

// PKCS#8 shows encryption in the label; the traditional RSA and EC forms keep their plain label
// and show it in a Proc-Type header inside the text.
bool encrypted_key(const PemSection& s) {
  return s.label == "ENCRYPTED PRIVATE KEY" || s.text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// TLS 1.2 keeps to forward-secret AEAD suites; TLS 1.3 has only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  // Length-prefixed names in the server's order of preference. The first one that the client also
  // lists wins, so a client offering both protocols gets h2 whatever its own order. With no name
  // in common the handshake goes on without ALPN and on_handshake picks HTTP/1.1.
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
  if (!read_file("--tls-cert", cert_path, cert_text, error) || !read_file("--tls-key", key_path, key_text, error))
    return error;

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
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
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
    if (s.label == "PRIVATE KEY" || s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY" ||
        s.label == "ENCRYPTED PRIVATE KEY")
      keys.push_back(&s);
  if (keys.empty()) {
    free_chain();
    return std::string("The private key file contained no keys");
  }
  if (keys.size() > 1) {
    free_chain();
    return std::string("The private key file contained multiple keys (it must only contain one)");
  }
  if (encrypted_key(*keys[0])) {
    free_chain();
    return std::string(
        "The private key file holds an encrypted key, which needs a pass phrase; give an unencrypted key "
        "(e.g. from `openssl pkey -in KEY -out KEY.plain`)");
  }
  auto key_bio = memory_bio(keys[0]->text);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr);
  if (!key) {
    free_chain();
    ERR_clear_error();
    return std::string("failed to parse PEM");
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(native, no_passphrase);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    EVP_PKEY_free(key);
    free_chain();
    return tls_error_text();
  }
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
  Detector(tcp::socket socket, ContextPtr ctx, ConnSlot slot)
      : stream_(std::move(socket)), ctx_(std::move(ctx)), slot_(std::move(slot)) {}
  // Separate from the constructor because shared_from_this needs an object already owned by a
  // shared_ptr. The deadline is set once and not renewed by read(), so a client sending one byte
  // at a time cannot stretch it.
  void start() {
    shed_by(slot_, shared_from_this());
    stream_.expires_after(ctx_->timeouts.request);
    read();
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  void shed() { stream_.close(); }

 private:
  // Asks for no more than the bytes still missing from the preface, so nothing that follows it is
  // taken off the socket here. The handler's shared pointer keeps the object alive while the read
  // is pending.
  void read() {
    stream_.async_read_some(buffer_.prepare(kH2Preface.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }
  void on_read(beast::error_code ec, size_t n) {
    // Returning without a new read drops the last handler reference; the object's slot then leaves
    // the connection table.
    if (ec) return;
    buffer_.commit(n);
    const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Compares only as many bytes as have arrived. "GET" differs at its first byte and goes to
    // HTTP/1.1 at once; a lone "P" still fits the preface, so the next read decides, and the "O"
    // of "POST" then settles it. The bytes read so far move along with the stream, since the
    // session has to parse them.
    if (got != kH2Preface.substr(0, got.size()))
      return run_http1(std::move(stream_), std::move(buffer_), ctx_, std::move(slot_));
    if (got.size() < kH2Preface.size()) return read();
    run_http2(std::move(stream_), std::string(got), ctx_, std::move(slot_));
  }

  PlainStream stream_;
  beast::flat_buffer buffer_;
  ContextPtr ctx_;
  ConnSlot slot_;
};

// The answer to a plain-HTTP request on the TLS port.
const std::string& speaks_https() {
  // Both strings are static because the asynchronous write uses their bytes after this function
  // has returned.
  static const std::string body = "This port speaks HTTPS: use an https:// address here.\n";
  static const std::string answer =
      "HTTP/1.1 400 Bad Request\r\nServer: zilk\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

// TLS: the first bytes must open a TLS handshake (a plain-HTTP request gets
// a short plain answer); after the handshake, ALPN "h2" selects HTTP/2,
// anything else HTTP/1.1.
class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(tcp::socket socket, ssl::context& tls, ContextPtr ctx, ConnSlot slot)
      : stream_(std::move(socket), tls), ctx_(std::move(ctx)), slot_(std::move(slot)) {}
  // One deadline covers the first read and the handshake together. The first bytes are read below
  // the TLS layer so that they can be inspected before OpenSSL sees them.
  void start() {
    shed_by(slot_, shared_from_this());
    beast::get_lowest_layer(stream_).expires_after(ctx_->timeouts.request);
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(first_), [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_first(ec, n); });
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }
  void shed() { beast::get_lowest_layer(stream_).close(); }

 private:
  void on_first(beast::error_code ec, size_t n) {
    if (ec || n == 0) return;
    constexpr unsigned char kHandshakeRecord = 0x16;
    if (static_cast<unsigned char>(first_[0]) != kHandshakeRecord) {
      if (!std::isupper(static_cast<unsigned char>(first_[0]))) return;  // neither TLS nor HTTP
      asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(speaks_https()),
                        [self = shared_from_this()](beast::error_code, size_t) {
                          beast::error_code ignored;
                          auto& s = beast::get_lowest_layer(self->stream_);
                          s.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          s.close();
                        });
      return;
    }
    // (Beast declares this handler's signature as void(error_code) but calls
    // it with the bytes used as well: the handler takes either.)
    stream_.async_handshake(ssl::stream_base::server, asio::buffer(first_.data(), n),
                            [self = shared_from_this()](beast::error_code shaken, auto...) { self->on_handshake(shaken); });
  }
  void on_handshake(beast::error_code ec) {
    if (ec) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    if (len == 2 && std::memcmp(proto, "h2", 2) == 0)
      return run_http2(std::move(stream_), std::string(), ctx_, std::move(slot_));
    run_http1(std::move(stream_), beast::flat_buffer(), ctx_, std::move(slot_));
  }
  TlsStream stream_;
  ContextPtr ctx_;
  ConnSlot slot_;
  std::array<char, 1024> first_{};
};

// Accepts connections into the table. Out of descriptors, it sheds a
// connection and waits a moment before accepting again, instead of retrying
// at once: the pending connection stays in the backlog meanwhile.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, bool one_thread, tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
           ContextPtr ctx, std::shared_ptr<ConnectionTable> table)
      : ioc_(ioc),
        one_thread_(one_thread),
        acceptor_(std::move(acceptor)),
        tls_(std::move(tls)),
        ctx_(std::move(ctx)),
        table_(std::move(table)),
        backoff_(acceptor_.get_executor()) {}
  void accept() {
    // Each connection on a strand of its own, unless one thread runs them
    // all: then a strand only costs time.
    auto handler = [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    };
    if (one_thread_) acceptor_.async_accept(ioc_, std::move(handler));
    else acceptor_.async_accept(asio::make_strand(ioc_), std::move(handler));
  }

 private:
  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Error numbers are comparable with errno values only in the system category; other
      // categories become 0 and match none of the cases below.
      const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        table_->shed_one();
        backoff_.expires_after(std::chrono::milliseconds(100));
        // The pending wait holds the listener alive, and no accept is outstanding until it fires.
        backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
        return;
      }
      return accept();  // the peer gave up before we took it: nothing to do
    }
    // The slot is taken before any protocol work, so connections still in detection or handshake
    // count towards the cap too. It moves with the connection from stage to stage.
    auto slot = table_->admit();
    if (!slot) {
      // Every connection is busy serving: refuse this one at once.
      beast::error_code ignored;
      socket.close(ignored);
      return accept();
    }
    // Small writes go out without waiting for earlier ones to be acknowledged. A failure is
    // ignored, as the connection works without it.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls_)
      std::make_shared<TlsHandshake>(std::move(socket), *tls_, ctx_, std::move(*slot))->start();
    else
      std::make_shared<Detector>(std::move(socket), ctx_, std::move(*slot))->start();
    accept();
  }

  asio::io_context& ioc_;
  const bool one_thread_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> tls_;
  ContextPtr ctx_;
  std::shared_ptr<ConnectionTable> table_;
  // Must stay declared after acceptor_: members are initialised in declaration order, and the
  // timer takes its executor from the acceptor.
  asio::steady_timer backoff_;
};

// Raises the soft descriptor limit to the hard one; the limit then in force.
rlim_t raise_descriptor_limit() {
  rlimit lim{};
  // When the limit cannot be read, 1024 is assumed; when it cannot be raised, the old soft limit
  // stays in force.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // An unlimited setting becomes 1048576, a finite number from which connection_cap can compute.
  return lim.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_cur;
}

// Connections may use all descriptors but a reserve for the process's own
// files (the live source, the runtime, TLS files at start).
size_t connection_cap(rlim_t limit) {
  // The reserve is an eighth of the limit but at least 32: a limit of 1024 leaves 1024 - 128 = 896
  // connections, and 256 leaves 224. The comparison also keeps the unsigned subtraction from
  // wrapping; a limit of 40 or less gives 8.
  const rlim_t reserve = std::max<rlim_t>(32, limit / 8);
  return limit > reserve + 8 ? static_cast<size_t>(limit - reserve) : 8;
}

// The machine's names: its host name and, when it has dots, the first
// label; the fully qualified name comes from a lookup that may be slow (a
// resolver that does not answer), so a thread of its own adds it later.
void add_machine_names(const std::shared_ptr<HostNames>& names) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !*buf) return;
  const std::string host(buf);
  names->add(host);
  names->add(host.substr(0, host.find('.')));
  core::spawn_thread([names, host] {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname) names->add(res->ai_canonname);
      ::freeaddrinfo(res);
    }
  }).detach();
}

}  // namespace

bool ServerContext::trusts(const asio::ip::address& peer) const {
  const auto a = peer.is_v6() && peer.to_v6().is_v4_mapped()
                     ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()))
                     : peer;
  if (a.is_loopback()) return true;
  return std::find(trusted_proxies.begin(), trusted_proxies.end(), a) != trusted_proxies.end();
}

Timeouts Timeouts::from_environment() {
  Timeouts t;
  if (const char* v = std::getenv("ZILK_WEB_IDLE_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // Text that is not wholly a positive number is ignored, so "5s" and "0" leave the defaults.
    if (*end == '\0' && ms > 0) {
      t.idle = std::chrono::milliseconds(ms);
      // The other two limits are only ever lowered: with 2000, idle becomes 2 s and each of them
      // at most 2 s.
      t.request = std::min(t.request, t.idle);
      t.stuck = std::min(t.stuck, t.idle);
    }
  }
  return t;
}

// --- The connection table ----------------------------------------------------

ConnSlot& ConnSlot::operator=(ConnSlot&& o) noexcept {
  if (this != &o) {
    // The old slot moves into `gone`, whose destructor releases the old table entry at the end of
    // this block, after the new values are in place. Simply overwriting the members would leave
    // that entry in the table.
    ConnSlot gone(std::move(*this));
    table_ = std::move(o.table_);
    id_ = o.id_;
  }
  return *this;
}

// Removes the connection's entry from the table. A moved-from slot has no table and does nothing.
// `end` is declared before the lock so that it is destroyed after the unlock: it may own objects
// whose destructors need the same mutex.
ConnSlot::~ConnSlot() {
  if (!table_) return;
  std::function<void()> end;  // destroyed outside the lock
  std::lock_guard lock(table_->mu_);
  const auto it = table_->entries_.find(id_);
  if (it == table_->entries_.end()) return;
  // pick_locked already took a shed connection out of live_, so counting it again here would make
  // the total too low.
  if (!it->second.shed) --table_->live_;
  end = std::move(it->second.end);
  table_->entries_.erase(it);
}

// Sets the function that ends the connection when its place is needed; a later call replaces the
// earlier one. pick_locked passes over entries that have none.
void ConnSlot::on_shed(std::function<void()> shed) {
  if (!table_) return;
  std::lock_guard lock(table_->mu_);
  if (const auto it = table_->entries_.find(id_); it != table_->entries_.end()) it->second.end = std::move(shed);
}

// Only Fresh and Idle connections can be shed, so any other state protects the connection while it
// lasts.
void ConnSlot::set_state(ConnState state) {
  if (!table_) return;
  std::lock_guard lock(table_->mu_);
  if (const auto it = table_->entries_.find(id_); it != table_->entries_.end()) it->second.state = state;
}

// The caller must hold mu_ and must call the returned function only after releasing it. The chosen
// entry stops counting at once but stays in the table until its slot is destroyed; the `shed` mark
// keeps it from being picked twice. Fresh connections go before idle ones, and an empty result
// means that none can be ended.
std::function<void()> ConnectionTable::pick_locked() {
  for (const ConnState wanted : {ConnState::Fresh, ConnState::Idle}) {
    for (auto& [id, e] : entries_) {  // oldest first
      if (e.shed || e.state != wanted || !e.end) continue;
      e.shed = true;
      --live_;
      return e.end;
    }
  }
  return {};
}

// Gives a new connection a slot, ending another one when the table is full. With a cap of 8 and 8
// live, picking an idle connection lowers live_ to 7 and the new entry brings it back to 8. If
// none can be ended, nothing changes and the caller must refuse the connection.
std::optional<ConnSlot> ConnectionTable::admit() {
  std::function<void()> end;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (live_ >= cap_) {
      end = pick_locked();
      if (!end) return std::nullopt;
    }
    id = next_id_++;
    entries_.emplace(id, Entry{});
    ++live_;
  }
  // Called after the unlock, because ending a connection can destroy its slot, and that destructor
  // locks the same mutex.
  if (end) end();
  return ConnSlot(shared_from_this(), id);
}

bool ConnectionTable::shed_one() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    end = pick_locked();
  }
  if (!end) return false;
  end();
  return true;
}

namespace {

// System errors get the same wording as file errors elsewhere in the server; other categories
// bring their own text.
std::string system_error_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return core::os_error_text(ec.value());
  return ec.message();
}

}  // namespace

}  // namespace net

ServeResult serve_router(Router router, const SocketAddress& address, const WebSecurity& security, Role required,
                         SharedState live, const std::function<void()>& ready) {
  namespace asio = net::asio;
  using tcp = asio::ip::tcp;
  std::shared_ptr<asio::ssl::context> tls;
  if (security.has_tls()) {
    auto made = net::make_tls_context(*security.tls_cert, *security.tls_key);
    if (!made) return made.error();
    tls = std::move(*made);
  }

  std::vector<asio::ip::address> proxies;
  for (const auto& p : security.trusted_proxies) {
    boost::system::error_code bad;
    proxies.push_back(asio::ip::make_address(p, bad));
    if (bad) return "--trusted-proxy takes an IP address, not `" + p + "`";
  }

  // Answers are large buffers made and freed all the time on several
  // threads; from the heap, each thread's arena would keep what they freed
  // (gigabytes over a few rounds of large requests). Mapped apart, they go
  // back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const auto table = std::make_shared<net::ConnectionTable>(net::connection_cap(net::raise_descriptor_limit()));
  // One I/O thread per processor the process may run on: more only
  // contend for them (and for the runtime's queue) and add latency.
  const auto threads = static_cast<unsigned>(core::usable_cpus());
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
  if (ready) ready();  // only a server that listens is announced

  auto hosts = std::make_shared<HostNames>();
  for (const auto& h : security.allowed_hosts) hosts->add(h);
  net::add_machine_names(hosts);
  auto ctx = std::make_shared<net::ServerContext>();
  ctx->router = [hosts, next = security.apply(std::move(router), required)](const Request& req) {
    return require_known_host(*hosts, req, next);
  };
  ctx->timeouts = net::Timeouts::from_environment();
  // Large answers are built beside the I/O threads, one at a time: a build
  // takes tens of megabytes while it runs, and one more thread would double
  // that at the server's peak.
  ctx->budget = AnswerBudget::start(BudgetLimits::from_environment(ctx->timeouts.stuck), 1);
  for (const auto& h : security.allowed_hosts) ctx->allowed_names.add(h);
  ctx->trusted_proxies = std::move(proxies);
  if (live) {
    ctx->hub = std::make_shared<net::LiveHub>(ioc, std::move(live));
    ctx->hub->start();
  }
  const auto budget = ctx->budget;
  std::make_shared<net::Listener>(ioc, threads == 1, std::move(acceptor), std::move(tls), std::move(ctx), table)
      ->accept();

  // The I/O threads go by a name of their own (top -H, /proc/PID/task).
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i)
    workers.push_back(core::spawn_thread([&ioc] {
      ::pthread_setname_np(::pthread_self(), "zilk-web-io");
      ioc.run();
    }));
  for (auto& t : workers) t.join();
  budget->stop();
  return {};
}

namespace {

// Zooms finer than the held history, answered from a run directory's file.
RangeReader read_range_of(const LiveRunInfo& run) {
  if (!run.run_dir) return {};
  return [file = *run.run_dir / store::kMetricsFile](const std::string& label, uint64_t from, uint64_t to,
                                                 size_t columns) -> std::optional<LockedState::SampleRange> {
    auto read = store::read_metric_range(file, label, from, to, columns);
    if (!read) return std::nullopt;
    return LockedState::SampleRange{read->n, std::move(read->points)};
  };
}

}  // namespace

ServeResult serve_with_labels(core::Receiver<core::Event> events, const LabelList& labels,
                              const SocketAddress& address, const WebSecurity& security,
                              core::Backlog backlog, LiveRunInfo run, const std::function<void()>& ready) {
  return serve_with_baseline(std::move(events), labels, Baseline{}, address, security, std::move(backlog),
                             std::move(run), ready);
}

ServeResult serve_with_baseline(core::Receiver<core::Event> events, const LabelList& labels, Baseline baseline,
                                const SocketAddress& address, const WebSecurity& security,
                                core::Backlog backlog, LiveRunInfo run,
                                const std::function<void()>& ready) {
  auto state = spawn_state_with_labels(std::move(events), labels, std::move(backlog), read_range_of(run));
  auto router = app_with_baseline(std::make_shared<const Baseline>(std::move(baseline)), state);
  if (run.run_dir) router = with_media(std::move(router), *run.run_dir);
  router = with_metrics(std::move(router), live_metrics_source(state, std::move(run)));
  return serve_router(std::move(router), address, security, Role::Viewer, std::move(state), ready);
}

// Needs Role::Admin where the live dashboard needs Role::Viewer, and passes no live state. The
// metrics route is added only when a log directory is given for it.
ServeResult serve_project(std::shared_ptr<ProjectStore> project, const SocketAddress& address,
                          const WebSecurity& security, const std::optional<std::filesystem::path>& metrics_log_dir,
                          const std::function<void()>& ready) {
  auto router = app_project(std::move(project));
  if (metrics_log_dir) router = with_metrics(std::move(router), project_metrics_source(*metrics_log_dir));
  return serve_router(std::move(router), address, security, Role::Admin, nullptr, ready);
}

// Serves the metrics router with neither dashboard around it, through the same listener, TLS and
// host checks as the others.
ServeResult serve_metrics_only(const std::filesystem::path& log_dir, const SocketAddress& address,
                               const WebSecurity& security, const std::function<void()>& ready) {
  return serve_router(metrics_only_router(project_metrics_source(log_dir)), address, security, Role::Viewer, nullptr,
                      ready);
}

}  // namespace zilk::web
