#include "store/media_export.h"

#include <map>
#include <string>
#include <system_error>

#include "core/decode.h"
#include "core/json.h"
#include "core/media.h"
#include "core/utf8.h"
#include "store/media.h"
#include "store/run_dir.h"

namespace zilk::store {
namespace {

namespace fs = std::filesystem;

bool names_media(std::string_view line) {
  return line.find("\"DISTRIBUTION\"") != std::string_view::npos || line.find("\"TEXT\"") != std::string_view::npos ||
         line.find("\"IMAGE\"") != std::string_view::npos;
}

bool is_media(const core::Event& e) {
  return e.is<core::Distribution>() || e.is<core::Text>() || e.is<core::Image>();
}

std::string step_text(uint64_t step) { return std::to_string(step); }

}  // namespace

core::Status read_media(const fs::path& run_dir, const std::function<void(core::Event&&)>& each,
                        SkippedLines* skipped) {
  const bool whole_run = fs::is_directory(run_dir);
  const fs::path file = whole_run ? run_dir / kEventsFile : run_dir;
  // A run that never wrote an event log (a run of metric rows alone) has no
  // media; a log named itself must be there.
  std::error_code ec;
  if (whole_run && fs::symlink_status(file, ec).type() == fs::file_type::not_found) return core::ok();
  auto lines = LineReader::open(file);
  if (!lines) return lines.error();
  core::JsonReader json;
  while (true) {
    auto line = lines->next();
    if (!line) return line.error();
    if (!*line) return core::ok();
    const LineReader::Line& l = **line;
    if (!names_media(l.text)) continue;
    auto event = read_event_line(json, l.text, lines->line_number(), file);
    if (event) {
      if (*event && is_media(**event)) each(std::move(**event));
      continue;
    }
    if (!l.terminated) continue;  // still being written
    const core::ZilkError error = event.error();
    if (!skipped) return error;
    skipped->add(lines->line_number(), error);
  }
}

core::Result<uint64_t> export_distributions(const fs::path& run_dir, ByteSink& out, SkippedLines* skipped) {
  std::string buf = "name,step,min,max,sum,count,edges,counts\n";
  uint64_t n = 0;
  core::Status written = core::ok();
  core::Status read = read_media(
      run_dir,
      [&](core::Event&& e) {
        const auto* d = e.get_if<core::Distribution>();
        if (!d || !written) return;
        std::string edges, counts;
        for (size_t i = 0; i < d->edges.size(); ++i) {
          if (i) edges.push_back(' ');
          core::append_plain_number(edges, d->edges[i]);
        }
        for (size_t i = 0; i < d->counts.size(); ++i) {
          if (i) counts.push_back(' ');
          counts += std::to_string(d->counts[i]);
        }
        const std::string step = step_text(d->step), count = std::to_string(d->count);
        const std::string min = core::plain_number(d->min), max = core::plain_number(d->max),
                          sum = core::plain_number(d->sum);
        const std::string_view fields[] = {d->name, step, min, max, sum, count, edges, counts};
        append_row(buf, fields);
        ++n;
        if (buf.size() >= 64 * 1024) {
          written = out.write(buf);
          buf.clear();
        }
      },
      skipped);
  if (!read) return read.error();
  ZILK_TRY(written);
  ZILK_TRY(out.write(buf));
  return n;
}

core::Result<uint64_t> export_texts(const fs::path& run_dir, ByteSink& out, TextFormat format, SkippedLines* skipped) {
  std::string buf = format == TextFormat::Csv ? "name,step,text\n" : "";
  uint64_t n = 0;
  core::Status written = core::ok();
  core::Status read = read_media(
      run_dir,
      [&](core::Event&& e) {
        const auto* t = e.get_if<core::Text>();
        if (!t || !written) return;
        const std::string step = step_text(t->step);
        if (format == TextFormat::Csv) {
          const std::string_view fields[] = {t->name, step, t->text};
          append_row(buf, fields);
        } else {
          buf += "{\"name\":";
          core::append_json_string(buf, t->name);
          buf += ",\"step\":" + step + ",\"text\":";
          core::append_json_string(buf, t->text);
          buf += "}\n";
        }
        ++n;
        if (buf.size() >= 64 * 1024) {
          written = out.write(buf);
          buf.clear();
        }
      },
      skipped);
  if (!read) return read.error();
  ZILK_TRY(written);
  ZILK_TRY(out.write(buf));
  return n;
}

core::Result<ImageExport> export_images(const fs::path& run_dir, const fs::path& out_dir, SkippedLines* skipped) {
  ImageExport result;
  std::optional<core::ZilkError> failed;
  std::map<std::string, uint64_t> taken;  // destination -> images that wanted it
  auto leave_out = [&](core::ZilkError why) {
    ++result.left_out;
    if (!result.first_left_out) result.first_left_out = std::move(why);
  };
  core::Status read = read_media(
      run_dir,
      [&](core::Event&& e) {
        const auto* image = e.get_if<core::Image>();
        if (!image || failed) return;
        if (auto bad = core::check_media_name(image->name)) {
          leave_out(core::ZilkError::message("an image of " + *bad + " is not copied"));
          return;
        }
        const std::optional<std::string> file = image_file_of(image->digest, image->format);
        if (!file) {
          leave_out(core::ZilkError::message("an image of \"" + image->name + "\" at step " +
                                             std::to_string(image->step) + " names no file of its own"));
          return;
        }
        auto bytes = read_file(run_dir / *file, core::kMaxImageBytes, Links::NoFollow);
        if (!bytes) {
          leave_out(bytes.error());
          return;
        }
        std::string base = image->name + "/" + step_text(image->step);
        const uint64_t seen = ++taken[base];
        if (seen > 1) base += "_" + std::to_string(seen);
        const fs::path dest = out_dir / (base + "." + std::string(core::image_extension(image->format)));
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
          failed = core::ZilkError::io_message(dest.parent_path().string() + ": " + ec.message());
          return;
        }
        if (core::Status st = replace_file(dest, *bytes); !st) {
          failed = st.error();
          return;
        }
        ++result.copied;
      },
      skipped);
  if (!read) return read.error();
  if (failed) return *failed;
  return result;
}

}  // namespace zilk::store
