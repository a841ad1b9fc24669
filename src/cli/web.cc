#include "cli/web.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/fd.h"
#include "core/utf8.h"
#include "core/warn.h"
#include "ingest/live.h"
#include "store/run_dir.h"
#include "store/runs.h"
#include "web/server.h"

namespace zilk::cli {
namespace {

namespace fs = std::filesystem;

// A run directory holds at least one of its files; a metrics file given
// directly is taken as is. Anything else would serve an empty page forever.
core::Status check_holds_run(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return core::ok();
  const std::string shown = core::escape_for_terminal(path.native());
  if (!fs::is_directory(path, ec)) return core::ZilkError::message("no run at " + shown + ": no such directory");
  for (const std::string_view file : {store::kRunMetaFile, store::kMetricsFile, store::kEventsFile})
    if (fs::exists(path / file, ec)) return core::ok();
  size_t runs_below = 0;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (fs::exists(it->path() / store::kRunMetaFile, ec)) ++runs_below;
  std::string text = "no run in " + shown + ": it holds no run.meta, metrics.jsonl or events.jsonl";
  if (runs_below > 0)
    text += " (it looks like a log directory with " + std::to_string(runs_below) +
            (runs_below == 1 ? " run" : " runs") + ": serve it with --project, or name one of its runs)";
  return core::ZilkError::message(text);
}

}  // namespace

namespace {

// A token file is a line; anything longer is not one.
constexpr size_t kMaxTokenFile = 4096;

core::Result<std::string> read_token_file(const fs::path& path, const std::string& shown) {
  const core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::ZilkError::message(shown + ": " + core::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::ZilkError::message(shown + ": " + core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::ZilkError::message(shown + ": not a regular file");
  std::string text;
  char buf[kMaxTokenFile + 1];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ZilkError::message(shown + ": " + core::os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxTokenFile) return core::ZilkError::message(shown + ": larger than 4 KiB, not a token file");
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.find('\n') != std::string::npos)
    return core::ZilkError::message(shown + ": holds more than one line; a token file holds the token alone");
  if (st.st_mode & S_IROTH)
    core::warn(shown + " can be read by every user of this machine; make it private (chmod 600)");
  return text;
}

}  // namespace

core::Result<std::optional<std::string>> resolve_token(const std::optional<std::string>& flag,
                                                       const std::optional<fs::path>& file, const char* flag_name,
                                                       const char* env_name) {
  std::string token, source;
  if (flag) {
    token = *flag;
    source = flag_name;
  } else if (file) {
    source = std::string(flag_name) + "-file " + core::escape_for_terminal(file->native());
    auto read = read_token_file(*file, source);
    if (!read) return read.error();
    token = std::move(*read);
  } else if (const char* env = std::getenv(env_name)) {
    token = env;
    source = env_name;
  } else {
    return std::optional<std::string>();
  }
  if (token.empty())
    return core::ZilkError::message(
        !flag && file ? source + " is empty: put the token in it, or leave the option out to serve without access "
                                 "control"
                      : source + " is set but empty: give the token, or leave it out to serve without access "
                                 "control");
  // Tokens travel in an Authorization header as well as in the query: a
  // byte a header cannot carry would make the header form never match.
  if (!web::token_is_printable_ascii(token))
    return core::ZilkError::message("the " + source +
                                    " value has a character outside printable ASCII; use letters, digits and "
                                    "ASCII punctuation (e.g. `openssl rand -hex 16`)");
  if (flag)
    core::warn(std::string(flag_name) + " on the command line can be read by every user of this machine (ps, "
               "/proc/PID/cmdline); give it with " + flag_name + "-file FILE or " + env_name + " instead");
  return std::optional<std::string>(std::move(token));
}

namespace {

// The run directory given as itself, "." or with a trailing slash, or as a
// file inside it.
std::filesystem::path run_dir_of(const std::filesystem::path& given) {
  std::error_code ec;
  auto p = std::filesystem::absolute(given, ec).lexically_normal();
  // Normalising "." inside /logs/run1 gives /logs/run1/, whose filename is empty; the parent path
  // drops the slash and leaves /logs/run1. Without this step the run would have an empty name.
  if (!p.has_filename()) p = p.parent_path();
  // A file such as /logs/run1/metrics.jsonl is replaced by its directory, /logs/run1.
  if (std::filesystem::is_regular_file(p, ec)) p = p.parent_path();
  return p;
}

}  // namespace

CmdStatus cmd_web(const WebOptions& opts) {
  const web::SocketAddress address{opts.host, opts.port};
  web::WebSecurity security;
  for (auto [token, flag, file, flag_name, env_name] :
       {std::tuple{&security.auth_token, &opts.auth_token, &opts.auth_token_file, "--auth-token", "ZILK_AUTH_TOKEN"},
        std::tuple{&security.viewer_token, &opts.viewer_token, &opts.viewer_token_file, "--viewer-token",
                   "ZILK_VIEWER_TOKEN"}}) {
    auto resolved = resolve_token(*flag, *file, flag_name, env_name);
    if (!resolved) return resolved.error();
    *token = std::move(*resolved);
  }
  if (opts.tls_cert && opts.tls_key) {
    security.tls_cert = opts.tls_cert;
    security.tls_key = opts.tls_key;
  }
  for (const auto& h : opts.allowed_hosts)
    if (h.empty() || h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                         std::string::npos)
      return core::ZilkError::message("--allowed-host takes a host name without a port, not `" + h + "`");
  security.allowed_hosts = opts.allowed_hosts;
  security.trusted_proxies = opts.trusted_proxies;
  const char* scheme = security.has_tls() ? "https" : "http";
  // The banner comes once the server listens (its TLS files loaded).
  auto banner = [&](const char* kind) {
    return [=, &address] { std::fprintf(stderr, "zilk web%s on %s://%s\n", kind, scheme, address.to_string().c_str()); };
  };

  if (!address.is_loopback() && !security.has_tokens())
    core::warn("serving on " + address.to_string() +
               " with no auth token — anyone who can reach this host can view the dashboard. Set "
               "--auth-token-file or ZILK_AUTH_TOKEN.");

  if (opts.project && opts.metrics_only) {
    std::error_code ec;
    std::filesystem::directory_iterator probe(*opts.project, ec);
    if (ec) return core::ZilkError::io(ec).with_path(*opts.project);
    web::ServeResult served = web::serve_metrics_only(*opts.project, address, security, banner(" (metrics)"));
    if (!served) return core::ZilkError::message(served.error());
    return {};
  }

  if (opts.project) {
    if (security.viewer_token && !security.auth_token)
      core::warn("the --project dashboard requires an admin token, but only a viewer token is set — no one "
                 "will be able to access it. Set --auth-token-file or ZILK_AUTH_TOKEN.");
    auto project = web::ProjectStore::start(*opts.project);
    if (!project) return project.error();
    web::ServeResult served =
        web::serve_project(std::move(*project), address, security, *opts.project, banner(" (project)"));
    if (!served) return core::ZilkError::message(served.error());
    return {};
  }

  core::Receiver<core::Event> events;
  web::LabelList labels;
  web::LiveRunInfo run;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread source_thread;
  core::Backlog backlog;
  if (opts.run_dir) {
    if (auto st = check_holds_run(*opts.run_dir); !st) return st.error();
    auto tailer = ingest::spawn_run_dir_tailer(*opts.run_dir, web::WebState().limits());
    if (!tailer) {
      const core::ZilkError& e = tailer.error();
      return e.kind() == core::ZilkError::Kind::Io ? core::ZilkError::message(e.detail()) : e;
    }
    events = std::move(tailer->events);
    labels = std::move(tailer->labels);
    backlog = std::move(tailer->backlog);
    if (tailer->skipped) core::warn("went past " + store::describe_skipped(tailer->skipped));
    stop = std::move(tailer->stop);
    source_thread = std::move(tailer->thread);
    run.run_dir = run_dir_of(*opts.run_dir);
    run.run = run.run_dir->filename().string();
  } else if (opts.socket) {
    auto reader = ingest::spawn_socket_reader(*opts.socket);
    if (!reader) return reader.error();
    events = std::move(*reader);
    run.run = opts.socket->filename().string();
  } else {
    return core::ZilkError::message("specify --run-dir or --socket");
  }
  // Ends the source when this command returns, whichever way.
  struct SourceGuard {
    std::shared_ptr<std::atomic<bool>>& stop;
    std::thread& thread;
    ~SourceGuard() {
      if (stop) stop->store(true);
      if (thread.joinable()) thread.join();
    }
  } guard{stop, source_thread};

  std::optional<web::Baseline> baseline;
  if (opts.compare) {
    store::SkippedLines skipped;
    auto loaded = store::load_baseline(*opts.compare, &skipped);
    if (!loaded) return loaded.error();
    if (skipped) core::warn("--compare baseline: went past " + store::describe_skipped(skipped));
    baseline.emplace(web::Baseline{std::move(*loaded)});
  }

  web::ServeResult served = baseline ? web::serve_with_baseline(std::move(events), labels, std::move(*baseline),
                                                                 address, security, std::move(backlog), std::move(run),
                                                                 banner(""))
                                     : web::serve_with_labels(std::move(events), labels, address, security,
                                                              std::move(backlog), std::move(run), banner(""));
  if (!served) return core::ZilkError::message(served.error());
  return {};
}

}  // namespace zilk::cli
