#include "store/media.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/media.h"
#include "store/fileio.h"

namespace zilk::store {

std::optional<std::string> image_file_of(std::string_view digest, std::string_view format) {
  if (digest.substr(0, kDigestPrefix.size()) != kDigestPrefix) return std::nullopt;
  const std::string_view hex = digest.substr(kDigestPrefix.size());
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (format != "png" && format != "jpeg") return std::nullopt;
  return std::string(kMediaDir) + "/" + std::string(hex) + "." + std::string(core::image_extension(format));
}

core::Status store_image(const std::filesystem::path& run_dir, std::string_view relative, std::string_view bytes) {
  const std::filesystem::path dir = run_dir / kMediaDir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::ZilkError::io_message(dir.string() + ": " + std::strerror(errno));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return core::ZilkError::io_message(dir.string() + ": " + std::strerror(errno));
    if (::lstat(dir.c_str(), &st) != 0) return core::ZilkError::io_message(dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::ZilkError::io_message(dir.string() + ": is not a directory");
  const std::filesystem::path file = run_dir / std::string(relative);
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size())
    return core::ok();  // named by its content: the same bytes
  return replace_file(file, bytes, Links::NoFollow);
}

core::JsonValue MediaCounts::to_json() const {
  return core::JsonValue(core::JsonValue::Object{{"distributions", distributions},
                                                 {"texts", texts},
                                                 {"images", images},
                                                 {"bytes", bytes},
                                                 {"dropped", dropped}});
}

std::optional<MediaCounts> MediaCounts::from_json(const core::JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  MediaCounts m;
  auto take = [&](std::string_view key, uint64_t& out) {
    if (const core::JsonValue* x = v.find(key); x && x->is_uint()) out = x->as_uint();
  };
  take("distributions", m.distributions);
  take("texts", m.texts);
  take("images", m.images);
  take("bytes", m.bytes);
  take("dropped", m.dropped);
  return m;
}

}  // namespace zilk::store
