#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/decode.h"
#include "store/fileio.h"
#include "store/sink.h"
#include "store/writer.h"
#include "test_util.h"

namespace zilk::store {
namespace sink_test {
namespace {

using zilk::testing::eventually;
using zilk::testing::FileSizeLimit;
using zilk::testing::read_lines;
using zilk::testing::read_text;
using zilk::testing::TempDir;
using zilk::testing::write_text;

core::Event batch(uint64_t step, double v) { return core::MetricsBatch{step, 0, core::Phase::Train, {{core::MetricId{0}, v}}}; }
core::MetricRecord row(uint64_t step) { return core::MetricRecord{step, 0, core::Phase::Train, {{"loss", 1.0}}}; }

// Lines ended by a line feed; a torn last line is not counted.
size_t whole_lines(const std::filesystem::path& p) {
  const std::string text = zilk::testing::read_text(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Laid-out batches, as the writer formats them and as a producer did, are
// written in place into the files' buffers when there is room and through a
// line of their own when not: either way the files hold the plain lines of
// each batch and its row, byte for byte. Long names make lines of up to a
// few KiB, so both ways meet at every kind of buffer end.
TEST(JsonlWriter, LaidOutBatchesGiveThePlainLinesAcrossBufferEnds) {
  TempDir laid, plain;
  auto fast = JsonlWriter::create(laid.path());
  auto slow = JsonlWriter::create(plain.path());
  ASSERT_OK(fast);
  ASSERT_OK(slow);
  const std::vector<std::string> names = {"loss", std::string(700, 'n'), "lr", "acc\u00e9", std::string(1500, 'x')};
  std::vector<core::MetricId> ids;
  std::vector<RowLayout::Entry> entries;
  for (uint16_t i = 0; i < names.size(); ++i) {
    ids.push_back(core::MetricId{i});
    entries.push_back({names[i], i});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const RowLayout layout(ids, entries);
  NumberCache cache;
  uint64_t x = 88172645463325252ull;
  for (uint64_t step = 0; step < 4000; ++step) {
    core::MetricsBatch b{step, static_cast<uint32_t>(step / 1000), core::Phase::Train, {}};
    core::MetricRecord r{b.step, b.epoch, b.phase, {}};
    // The first `shown` values: short rows and long ones in turn.
    const size_t shown = step % 7 == 0 ? 1 : names.size();
    for (uint16_t i = 0; i < names.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const double v = i == 2 ? 1e-4 : std::ldexp(static_cast<double>(x >> 11), -50) - 4;
      b.values.emplace_back(core::MetricId{i}, v);
      r.values[names[i]] = v;
    }
    if (shown == 1) {
      b.values.resize(1);
      r.values = {{names[0], b.values[0].second}};
      ASSERT_OK(fast->write_event(b, step));
      ASSERT_OK(fast->write_metric(r, step));
    } else if (step % 2 == 0) {
      ASSERT_OK(fast->write_laid_out(*LaidOutBatch::from(b, layout), step));
    } else {
      FormattedBatch f(*LaidOutBatch::from(b, layout));
      f.numbers.format(f.batch, cache);
      ASSERT_OK(fast->write_formatted(f, step));
    }
    ASSERT_OK(slow->write_event(b, step));
    ASSERT_OK(slow->write_metric(r, step));
  }
  ASSERT_OK(fast->flush());
  ASSERT_OK(slow->flush());
  EXPECT_EQ(fast->lost_records(), 0u);
  for (const char* file : {"events.jsonl", "metrics.jsonl"}) {
    SCOPED_TRACE(file);
    const std::string want = read_text(plain / file);
    EXPECT_GT(want.size(), 512u << 10);  // many buffers full
    EXPECT_TRUE(read_text(laid / file) == want);
  }
}

// A file that lost lines it had taken (a network file system loses the
// writes in flight when its connection dies, after saying they were done),
// or that was replaced under the writer: realigned, it ends at its last
// whole line, the lines it lacks are counted exactly, file by file (also
// past the lines the writer keeps, which it counts by reading the file),
// and the writer goes on writing whole lines there.
TEST(JsonlWriter, AFileThatLostWhatItTookIsCountedAndWrittenOnWhole) {
  struct Case {
    const char* name;
    size_t written;  // events, each with its row
    size_t kept;     // rows metrics.jsonl still holds, whole
    bool cut_line;   // and part of the next
    bool replaced;   // metrics.jsonl replaced by a file holding those rows
    bool grown = false;  // then written on by another, past where it was
  };
  constexpr size_t kKept = JsonlWriter::kKeptLines;
  const Case cases[] = {
      {"the last rows lost", 100, 90, true, false},
      {"the last row cut", 100, 99, true, false},
      {"cut and written on past its end", 100, 80, true, false, true},
      {"lost past the lines kept", 4 * kKept, kKept / 2, true, false},
      {"replaced by a shorter file", 100, 60, false, true},
      {"replaced by an empty file", 100, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_text(tmp / "metrics.jsonl", "{\"step\":0,\"epoch\":0,\"phase\":\"TRAIN\",\"values\":{}}\n");  // from before
    auto w = JsonlWriter::create(tmp.path());
    ASSERT_OK(w);
    for (uint64_t i = 0; i < c.written; ++i) {
      ASSERT_OK(w->write_event_with_row(batch(i, 1.0), row(i), i + 1));
      if (i % 50 == 49) ASSERT_OK(w->flush());
    }
    ASSERT_OK(w->flush());
    // What the file keeps: the row from before, `kept` rows, part of one.
    const std::string text = read_text(tmp / "metrics.jsonl");
    size_t keep = 0;
    for (size_t n = 0; n < c.kept + 1; ++n) keep = text.find('\n', keep) + 1;
    const std::string left = text.substr(0, keep) + (c.cut_line ? text.substr(keep, 7) : "");
    if (c.replaced) {
      std::filesystem::rename(tmp / "metrics.jsonl", tmp / "old.jsonl");
      write_text(tmp / "metrics.jsonl", c.kept == 0 ? "" : left);
    } else {
      ASSERT_EQ(::truncate((tmp / "metrics.jsonl").c_str(), static_cast<off_t>(left.size())), 0);
    }
    if (c.grown) write_text(tmp / "metrics.jsonl", left + std::string(text.size() - left.size() + 10, 'x'));
    Losses lost;
    ASSERT_OK(w->revive(lost));
    // Replaced by an empty file: the row from before is gone too, and was
    // not this writer's to lose.
    EXPECT_EQ(lost.rows, c.written - c.kept);
    EXPECT_EQ(lost.events, 0u);
    EXPECT_EQ(lost.records, c.written - c.kept);
    ASSERT_OK(w->write_event_with_row(batch(1000000, 1.0), row(1000000), c.written + 1));
    ASSERT_OK(w->flush());
    const auto rows = read_lines(tmp / "metrics.jsonl");
    ASSERT_EQ(rows.size(), (c.replaced && c.kept == 0 ? 0 : 1) + c.kept + 1);
    for (const auto& l : rows) ASSERT_TRUE(core::metric_record_from_json(l)) << l;
    EXPECT_EQ(core::metric_record_from_json(rows.back())->step, 1000000u);
    EXPECT_EQ(read_lines(tmp / "events.jsonl").size(), c.written + 1);
  }
}

TEST(JsonlSink, FinishWritesEveryRecordInOrderAsCompleteLines) {
  TempDir tmp;
  auto sink = JsonlSink::spawn(tmp.path());
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 7; ++i) sink->write_event(batch(i, 0.5));
  for (uint64_t i = 0; i < 3; ++i) sink->write_metric(core::MetricRecord{i, 0, core::Phase::Train, {{"loss", 1.0}}});
  ASSERT_OK(sink->finish());
  ASSERT_OK(sink->finish());  // a second finish does nothing
  auto events = read_lines(tmp / "events.jsonl");
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6], R"({"type":"METRICS_BATCH","data":{"step":6,"epoch":0,"phase":"TRAIN","values":[[0,0.5]]}})");
  EXPECT_EQ(read_text(tmp / "metrics.jsonl").back(), '\n');
  EXPECT_EQ(read_lines(tmp / "metrics.jsonl").size(), 3u);
}

TEST(JsonlSink, IdleWriterFlushesWithoutBeingFinished) {
  TempDir tmp;
  auto sink = JsonlSink::spawn(tmp.path());
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 3; ++i) sink->write_event(batch(i, 1.0));
  // Wait for the idle flush; nothing else will flush these lines.
  EXPECT_EVENTUALLY(read_lines(tmp / "events.jsonl").size() >= 3);
  EXPECT_EQ(read_lines(tmp / "events.jsonl").size(), 3u);
  ASSERT_OK(sink->finish());
}

TEST(JsonlSink, AppendsToExistingLogsAndWritesNaNAsNull) {
  TempDir tmp;
  write_text(tmp / "events.jsonl", "{\"old\":1}\n");
  {
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    sink->write_event(batch(1, std::nan("")));
  }  // dropped unfinished: finishes on its own
  auto lines = read_lines(tmp / "events.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"old\":1}");
  EXPECT_NE(lines[1].find("[[0,null]]"), std::string::npos);
}

TEST(JsonlSink, FullQueueDropsInsteadOfBlockingAndCountsEveryDrop) {
  struct Case {
    const char* name;
    bool with_rows;
  };
  for (const Case& c : {Case{"events", false}, Case{"events with their rows", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto sink = JsonlSink::spawn_with_capacity(tmp.path(), 4);
    ASSERT_OK(sink);
    constexpr size_t kSent = 20000;
    for (uint64_t i = 0; i < kSent; ++i) {
      if (c.with_rows)
        sink->write_event_with_metric(batch(i, 1.0), row(i));
      else
        sink->write_event(batch(i, 1.0));
    }
    ASSERT_OK(sink->finish());
    const auto n = read_lines(tmp / "events.jsonl").size();
    EXPECT_GE(n, 4u);
    EXPECT_EQ(n + sink->dropped(), kSent);
    // An event and its row are kept or dropped together.
    EXPECT_EQ(read_lines(tmp / "metrics.jsonl").size(), c.with_rows ? n : 0u);
  }
}

TEST(JsonlSink, BatchesQueueTheirLongestPrefixInOrderAndCountEachDropOnce) {
  // Batches of events, rows, events with their rows and laid-out batches,
  // far faster than a writer with room for 8 records takes them: what each
  // batch queued is exactly its first records, and all else is counted once.
  TempDir tmp;
  auto sink = JsonlSink::spawn_with_capacity(tmp.path(), 8);
  ASSERT_OK(sink);
  const core::MetricId ids[] = {core::MetricId{0}};
  const store::RowLayout::Entry loss[] = {{"loss", 0}};
  const store::RowLayout& layout = sink->add_layout(ids, loss);
  std::vector<uint64_t> want_events, want_rows;
  size_t sent = 0, queued_total = 0;
  std::vector<Record> records;
  uint64_t step = 0;
  for (int b = 0; b < 3000; ++b) {
    const size_t first = step;
    for (int i = 0; i < b % 13 + 1; ++i, ++step) {
      switch (step % 4) {
        case 0: records.emplace_back(batch(step, 1.0)); break;
        case 1: records.emplace_back(row(step)); break;
        case 2: records.emplace_back(EventWithRow{batch(step, 1.0), row(step)}); break;
        default: records.emplace_back(*store::LaidOutBatch::from(*batch(step, 1.0).get_if<core::MetricsBatch>(), layout));
      }
    }
    sent += records.size();
    const size_t queued = sink->write_batch(records);
    EXPECT_TRUE(records.empty());
    queued_total += queued;
    for (uint64_t s = first; s < first + queued; ++s) {
      if (s % 4 != 1) want_events.push_back(s);
      if (s % 4 != 0) want_rows.push_back(s);
    }
  }
  ASSERT_OK(sink->finish());
  EXPECT_LT(queued_total, sent);  // batches of 9 or more never fit whole
  EXPECT_EQ(sink->dropped(), sent - queued_total);
  auto steps_of = [](const std::vector<std::string>& lines) {
    std::vector<uint64_t> steps;
    for (const auto& l : lines) {
      const auto at = l.find("\"step\":") + 7;
      steps.push_back(std::stoull(l.substr(at)));
    }
    return steps;
  };
  EXPECT_EQ(steps_of(read_lines(tmp / "events.jsonl")), want_events);
  EXPECT_EQ(steps_of(read_lines(tmp / "metrics.jsonl")), want_rows);
}

TEST(JsonlSink, FinalEventWaitsForRoomInsteadOfBeingDropped) {
  TempDir tmp;
  auto sink = JsonlSink::spawn_with_capacity(tmp.path(), 2);
  ASSERT_OK(sink);
  for (uint64_t i = 0; i < 20000; ++i) sink->write_event(batch(i, 1.0));
  sink->write_final_event(core::RunFinished{1.5, core::FinishReason::Completed});
  ASSERT_OK(sink->finish());
  auto lines = read_lines(tmp / "events.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"RUN_FINISHED","data":{"duration_secs":1.5,"reason":"COMPLETED"}})");
  EXPECT_EQ(lines.size() + sink->dropped(), 20001u);
}

TEST(JsonlSink, FileThatStopsGrowingKeepsWholeLinesAndCountsTheRest) {
  for (const bool laid_out : {false, true}) {
    SCOPED_TRACE(laid_out ? "laid-out batches" : "events with their rows");
    TempDir tmp;
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    const core::MetricId ids[] = {core::MetricId{0}};
    const store::RowLayout::Entry loss[] = {{"loss", 0}};
    const store::RowLayout& layout = sink->add_layout(ids, loss);
    constexpr size_t kSent = 500;
    core::Status st;
    {
      FileSizeLimit full(4000);  // both logs fill part way through a flush
      std::vector<Record> one;
      for (uint64_t i = 0; i < kSent; ++i) {
        if (laid_out) {
          one.emplace_back(*store::LaidOutBatch::from(*batch(i, 1.0).get_if<core::MetricsBatch>(), layout));
          sink->write_batch(one);
        } else {
          sink->write_event_with_metric(batch(i, 1.0), row(i));
        }
      }
      st = sink->finish();
    }
    ASSERT_FALSE(st);
    // The error names the file that could not grow.
    EXPECT_EQ(st.error().to_string(), "io error: " + (tmp / "events.jsonl").native() + ": File too large (os error 27)");
    // Lines go out in order, so the records kept are those whose event line
    // and row are both whole.
    const size_t kept = std::min(whole_lines(tmp / "events.jsonl"), whole_lines(tmp / "metrics.jsonl"));
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(sink->dropped(), kSent - kept);
    // And each file's own count of the lines it lacks.
    EXPECT_EQ(sink->losses().events, kSent - whole_lines(tmp / "events.jsonl"));
    EXPECT_EQ(sink->losses().rows, kSent - whole_lines(tmp / "metrics.jsonl"));
  }
}

// Bytes a file has on disk, past what its size needs.
int64_t allocated_past_end(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_blocks) * 512 - ((st.st_size + 4095) / 4096) * 4096;
}

// A log taking large writes has space reserved ahead of its end while it is
// open, never its size, and gives it back when cut back or closed. On a
// small disk nothing is reserved, so the disk fills as it would without it.
TEST(BufferedAppender, LargeWritesReserveAheadWithoutGrowingTheFileAndGiveItBack) {
  const std::string chunk(BufferedAppender::kReserveFrom, 'x');
  TempDir tmp;
  {
    const core::Fd probe(::open((tmp / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(probe);
    if (::fallocate(probe.get(), FALLOC_FL_KEEP_SIZE, 0, 1 << 20) != 0)
      GTEST_SKIP() << "the filesystem under " << tmp.path() << " cannot reserve space";
  }
  const auto path = tmp / "big.jsonl";
  std::string expected;
  {
    auto out = BufferedAppender::open(path, 4096);
    ASSERT_OK(out);
    for (int i = 0; i < 8; ++i) {
      ASSERT_OK(out->write(chunk));
      expected += chunk;
    }
    ASSERT_OK(out->write("tail\n"));
    ASSERT_OK(out->flush());
    expected += "tail\n";
    EXPECT_EQ(std::filesystem::file_size(path), expected.size());
    EXPECT_GE(allocated_past_end(path), static_cast<int64_t>(BufferedAppender::kReserveAhead) / 2);
    // Cutting back gives the reserve back, and none is taken again.
    ASSERT_OK(out->cut_back(expected.size() - 5));
    expected.resize(expected.size() - 5);
    EXPECT_LE(allocated_past_end(path), 0);
    ASSERT_OK(out->write(chunk));
    ASSERT_OK(out->flush());
    expected += chunk;
    EXPECT_LE(allocated_past_end(path), 0);
  }
  {
    auto again = BufferedAppender::open(path, 4096);
    ASSERT_OK(again);
    ASSERT_OK(again->write(chunk));
    ASSERT_OK(again->flush());
    expected += chunk;
    EXPECT_GT(allocated_past_end(path), 0);
  }
  EXPECT_LE(allocated_past_end(path), 0);
  EXPECT_EQ(read_text(path), expected);

  const auto disk = tmp / "disk";
  std::filesystem::create_directories(disk);
  if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=16m tmpfs " + disk.native() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)!std::system(("umount -l " + at.native()).c_str()); }
  } unmount{disk};
  auto small = BufferedAppender::open(disk / "log.jsonl", 4096);
  ASSERT_OK(small);
  ASSERT_OK(small->write(chunk));
  ASSERT_OK(small->flush());
  EXPECT_LE(allocated_past_end(disk / "log.jsonl"), 0);
}

// A child process trickles one record every 20 ms through a sink and is
// killed: lines reach the file while the trickle goes on (long before 64
// records have gathered), so a crash loses only the last moments.
TEST(JsonlSink, KilledProcessLosesOnlyTheLastMomentsOfATrickle) {
  TempDir tmp;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto sink = JsonlSink::spawn(tmp.path());
    if (!sink) ::_exit(1);
    for (uint64_t i = 0;; ++i) {
      sink->write_event(batch(i, 1.0));
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(1);  // "record i is handed over"
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the trickle's pace
    }
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  uint64_t handed = 0;
  auto read_handed = [&] {
    for (uint64_t i; ::read(fds[0], &i, sizeof i) == sizeof i;) handed = i + 1;
  };
  auto wait_for_lines = [&](size_t n) {
    eventually([&] { return whole_lines(tmp / "events.jsonl") >= n; }, std::chrono::seconds(20));
    return whole_lines(tmp / "events.jsonl");
  };
  EXPECT_GE(wait_for_lines(6), 6u);
  read_handed();
  EXPECT_LT(handed, 64u) << "lines waited for a batch of 64";
  // Everything handed over so far reaches the file while the trickle goes on.
  const uint64_t before_kill = handed;
  EXPECT_GE(wait_for_lines(before_kill), before_kill);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  const auto lines = read_lines(tmp / "events.jsonl");
  ASSERT_GE(lines.size(), before_kill);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("\"step\":" + std::to_string(i) + ","), std::string::npos) << lines[i];
}

TEST(JsonlSink, WriteFailureIsCountedAndReported) {
  TempDir tmp;
  {
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    FileSizeLimit nothing_fits(0);
    for (uint64_t i = 0; i < 200; ++i) sink->write_event(batch(i, 1.0));
    // A failed writer still takes (and counts) the final event: no hang.
    sink->write_final_event(core::RunFinished{1.0, core::FinishReason::Completed});
    auto st = sink->finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "io error: " + (tmp / "events.jsonl").native() + ": File too large (os error 27)");
    EXPECT_EQ(sink->dropped(), 201u);  // nothing reached the file
  }
  // Dropped without finish: one line on standard error (the log already
  // holds the most a file may, the captured output far less).
  write_text(tmp / "events.jsonl", std::string(4095, ' ') + "\n");
  ::testing::internal::CaptureStderr();
  {
    FileSizeLimit full(4096);
    auto sink = JsonlSink::spawn(tmp.path());
    ASSERT_OK(sink);
    sink->write_event(batch(0, 1.0));
  }
  const std::string failure = "io error: " + (tmp / "events.jsonl").native() + ": File too large (os error 27)";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zilk: warning: " + failure + "; run records are being lost until it can be written again\n"
            "zilk: failed to flush run logs on shutdown: " + failure + "\n");
}

TEST(JsonlSink, UnopenableDirectoryFailsToSpawn) {
  auto sink = JsonlSink::spawn("/nonexistent/dir");
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().kind(), core::ZilkError::Kind::Io);
}

}  // namespace
}  // namespace sink_test
}  // namespace zilk::store
