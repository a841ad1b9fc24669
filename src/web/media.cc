#include "web/media.h"

#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/json_writer.h"
#include "core/media.h"
#include "store/media_export.h"
#include "store/run_dir.h"

namespace zilk::web {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

struct MediaRead {
  std::vector<core::Distribution> distributions;
  std::vector<core::Text> texts;
  std::vector<core::Image> images;
};

// What events.jsonl held when last read, by its size and modification time.
class MediaCache {
 public:
  explicit MediaCache(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}

  // Null when the file cannot be read (none yet: an empty read).
  std::shared_ptr<const MediaRead> get() {
    const auto file = run_dir_ / store::kEventsFile;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::make_shared<const MediaRead>();
    const auto mtime = std::filesystem::last_write_time(file, ec);
    std::lock_guard lock(mu_);
    if (read_ && size == size_ && mtime == mtime_) return read_;
    auto read = std::make_shared<MediaRead>();
    store::SkippedLines skipped;
    const core::Status st = store::read_media(
        run_dir_,
        [&](core::Event&& e) {
          if (auto* d = e.get_if<core::Distribution>()) read->distributions.push_back(std::move(*d));
          else if (auto* t = e.get_if<core::Text>()) read->texts.push_back(std::move(*t));
          else if (auto* i = e.get_if<core::Image>()) read->images.push_back(std::move(*i));
        },
        &skipped);
    if (!st) return nullptr;
    read_ = std::move(read);
    size_ = size;
    mtime_ = mtime;
    return read_;
  }

  const std::filesystem::path& run_dir() const { return run_dir_; }

 private:
  const std::filesystem::path run_dir_;
  std::mutex mu_;
  std::shared_ptr<const MediaRead> read_;
  uintmax_t size_ = 0;
  std::filesystem::file_time_type mtime_{};
};

bool is_digest_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::shared_ptr<const std::string> document(const MediaRead& m, std::string_view kind) {
  auto doc = std::make_shared<std::string>();
  core::JsonWriter w(*doc);
  if (kind == "counts") {
    w.begin_object().key("distributions").uint(m.distributions.size()).key("texts").uint(m.texts.size());
    w.key("images").uint(m.images.size()).end_object();
    return doc;
  }
  w.begin_object().key(kind).begin_array();
  if (kind == "texts") {
    for (const auto& t : m.texts)
      w.begin_object().key("name").string(t.name).key("step").uint(t.step).key("text").string(t.text).end_object();
  } else if (kind == "images") {
    for (const auto& i : m.images) {
      std::string_view hex = i.digest;
      if (hex.starts_with(kDigestPrefix)) hex.remove_prefix(kDigestPrefix.size());
      w.begin_object().key("name").string(i.name).key("step").uint(i.step).key("width").uint(i.width);
      w.key("height").uint(i.height).key("format").string(i.format).key("size").uint(i.size);
      w.key("digest").string(hex).end_object();
    }
  } else {
    for (const auto& d : m.distributions) {
      w.begin_object().key("name").string(d.name).key("step").uint(d.step).key("edges").begin_array();
      for (const double e : d.edges) w.number(e);
      w.end_array().key("counts").begin_array();
      for (const uint64_t c : d.counts) w.uint(c);
      w.end_array().key("min").number(d.min).key("max").number(d.max).key("sum").number(d.sum);
      w.key("count").uint(d.count).end_object();
    }
  }
  w.end_array().end_object();
  return doc;
}

// The image file's bytes when its magic bytes are those of `format` and it
// is no larger than the recorder keeps (a file put there by hand may be).
std::shared_ptr<const std::string> image_bytes(const std::filesystem::path& file, std::string_view format) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > core::kMaxImageBytes || ec)
    return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n", kJpeg = "\xff\xd8\xff";
  const bool ok = format == "png" ? bytes->starts_with(kPng) : format == "jpeg" && bytes->starts_with(kJpeg);
  return ok ? bytes : nullptr;
}

Response image(const std::shared_ptr<MediaCache>& cache, std::string hex) {
  auto read = cache->get();
  if (!read) return Response::status_only(503);
  const std::string digest = std::string(kDigestPrefix) + hex;
  for (const auto& i : read->images) {
    if (i.digest != digest) continue;
    const bool png = i.format == "png";
    if (!png && i.format != "jpeg") continue;
    auto bytes = image_bytes(cache->run_dir() / "media" / (hex + (png ? ".png" : ".jpg")), i.format);
    if (!bytes) return Response::status_only(404);
    Response r = Response::owned(png ? "image/png" : "image/jpeg", std::move(bytes));
    r.nosniff = true;
    return r;
  }
  return Response::status_only(404);
}

}  // namespace

Router with_media(Router next, std::filesystem::path run_dir) {
  auto cache = std::make_shared<MediaCache>(std::move(run_dir));
  return [next = std::move(next), cache](const Request& req) -> Response {
    const auto path = req.path();
    if (path != "/media" && path != "/media/image") return next(req);
    if (req.method != "GET" && req.method != "HEAD") return Response::method_not_allowed();
    const auto q = req.query();
    if (path == "/media/image") {
      const auto digest = query_value(q, "digest");
      if (!digest || !is_digest_hex(*digest)) return Response::status_only(404);
      return Response::deferred([cache, hex = std::string(*digest)] { return image(cache, hex); });
    }
    const auto kind = query_value(q, "kind");
    if (!kind || (*kind != "texts" && *kind != "images" && *kind != "distributions" && *kind != "counts"))
      return bad_request("kind: texts, images, distributions or counts");
    return Response::deferred([cache, kind = std::string(*kind)] {
      auto read = cache->get();
      if (!read) return Response::status_only(503);
      Response r = Response::owned(kJson, document(*read, kind));
      return r;
    });
  };
}

}  // namespace zilk::web
