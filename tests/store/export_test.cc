#include "store/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "test_util.h"

namespace zilk::store {
namespace export_test {
namespace {

namespace fs = std::filesystem;
using core::ZilkError;

std::string row(uint64_t step, const std::string& values, const char* phase = "TRAIN", uint32_t epoch = 0) {
  return "{\"step\":" + std::to_string(step) + ",\"epoch\":" + std::to_string(epoch) + ",\"phase\":\"" + phase +
         "\",\"values\":{" + values + "}}";
}

class ExportTest : public ::testing::Test {
 protected:
  fs::path write(const fs::path& rel, const std::string& text) {
    return zilk::testing::write_under(root_, rel, text);
  }
  // Exports `text` as a run directory's metrics.jsonl; the CSV, or the error.
  core::Result<std::string> export_text(const std::string& text, uint64_t* rows = nullptr) {
    write("run/metrics.jsonl", text);
    StringSink out;
    auto n = export_csv(root_ / "run", out);
    if (!n) {
      last_partial_ = out.str();
      return n.error();
    }
    if (rows) *rows = *n;
    return out.str();
  }

  // Exports the run into a file opened here with "before\n" in it, as a
  // shell opens standard output; the count or error, and the file.
  std::pair<core::Result<uint64_t>, std::string> export_fd_text(uint64_t chunk) {
    const fs::path file = root_ / "stdout.csv";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "before\n", 7), 7);
    auto n = export_csv_fd(root_ / "run", fd, chunk);
    ::close(fd);
    return {std::move(n), zilk::testing::read_text(file)};
  }

  zilk::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  std::string last_partial_;
};

TEST_F(ExportTest, WideRowsWithEmptyFieldsForMissingMetrics) {
  uint64_t rows = 0;
  auto csv = export_text(row(1, R"("lr":0.001,"loss":2.0)") + "\n" + row(2, R"("loss":1.5)", "EVAL", 3) + "\n", &rows);
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv,
            "step,epoch,phase,time,runtime,loss,lr\n"
            "1,0,TRAIN,,,2,0.001\n"
            "2,3,EVAL,,,1.5,\n");
  EXPECT_EQ(rows, 2u);
}

// Rows' times and the run's start give the time and runtime columns, empty
// where a row has no time (an older recorder's) or the run no start; the
// machine's samples are exported apart, their columns only theirs, by every
// way of writing the export.
TEST_F(ExportTest, TimeAndRuntimeColumnsAndTheMachinesRowsApart) {
  const std::string rows =
      R"({"step":0,"epoch":0,"phase":"TRAIN","values":{"sys/cpu":12.5},"time":1767571199.5})" "\n" +
      row(0, R"("loss":2.0)") + "\n" +  // written before times
      R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"loss":1.5},"time":1767571201.000001})" "\n"
      R"({"step":1,"epoch":0,"phase":"TRAIN","values":{"sys/cpu":50.0,"sys/mem":7.0},"time":1767571202.1})" "\n"
      R"({"step":1,"epoch":0,"phase":"EVAL","values":{"sys/x":1.0,"val/loss":3.0},"time":1767571203.75})" "\n";
  struct Case {
    const char* name;
    std::string meta;  // run.meta, or none
    bool system;
    std::string want;
  };
  const std::string meta = R"({"run_id":"2f1d0c7a-5b7e-4d2a-9c1e-0a6b2d3e4f50","project":"p",)"
                           R"("start_time_secs":1767571200.0,"mode":"sidecar"})";
  const std::vector<Case> cases = {
      {"training rows", meta, false,
       "step,epoch,phase,time,runtime,loss,sys/x,val/loss\n"
       "0,0,TRAIN,,,2,,\n"
       "1,0,TRAIN,1767571201.000001,1.000001,1.5,,\n"
       "1,0,EVAL,1767571203.75,3.75,,1,3\n"},
      {"the machine's", meta, true,
       "step,epoch,phase,time,runtime,sys/cpu,sys/mem\n"
       "0,0,TRAIN,1767571199.5,-0.5,12.5,\n"
       "1,0,TRAIN,1767571202.1,2.1,50,7\n"},
      {"no run.meta", "", false,
       "step,epoch,phase,time,runtime,loss,sys/x,val/loss\n"
       "0,0,TRAIN,,,2,,\n"
       "1,0,TRAIN,1767571201.000001,,1.5,,\n"
       "1,0,EVAL,1767571203.75,,,1,3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "run");
    write("run/metrics.jsonl", rows);
    if (!c.meta.empty()) write("run/run.meta", c.meta);
    const CsvOptions options{.system = c.system};
    for (const uint64_t chunk : {uint64_t{7}, kChunkBytes}) {
      SCOPED_TRACE(chunk);
      StringSink out;
      auto n = export_csv(root_ / "run", out, chunk, nullptr, options);
      ASSERT_TRUE(n) << n.error().to_string();
      EXPECT_EQ(out.str(), c.want);
      EXPECT_EQ(*n, c.system ? 2u : 3u);
      // In one pass, into a file.
      ASSERT_TRUE(export_csv_file(root_ / "run" / "metrics.jsonl", root_ / "out.csv", chunk, nullptr, options));
      EXPECT_EQ(zilk::testing::read_text(root_ / "out.csv"), c.want);
    }
  }
}

TEST_F(ExportTest, ColumnsInOrderOfFirstAppearance) {
  std::string text;
  for (int i = 1; i <= 9; ++i) text += row(i, R"("z":1.0)") + "\n";
  text += row(10, R"("b":2.0,"a":1.0,"z":3.0)") + "\n";
  auto csv = export_text(text);
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(csv->substr(0, csv->find('\n')), "step,epoch,phase,time,runtime,z,a,b");
  EXPECT_NE(csv->find("\n9,0,TRAIN,,,1,,\n10,0,TRAIN,,,3,1,2\n"), std::string::npos) << *csv;

  auto cols = scan_columns(root_ / "run/metrics.jsonl");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"z", "a", "b"}));
}

TEST_F(ExportTest, NumberForms) {
  struct Case {
    const char* json;
    const char* csv;
  };
  const Case cases[] = {
      {"3.0", "3"},          {"0.1", "0.1"},     {"1e-7", "0.0000001"},         {"-0.0", "-0"},
      {"1e21", "1000000000000000000000"},         {"123456.789", "123456.789"},  {"7", "7"},
      {"null", "NaN"},       {"-2.5e-3", "-0.0025"}, {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto csv = export_text(row(1, std::string("\"v\":") + c.json) + "\n");
    ASSERT_TRUE(csv) << csv.error().to_string();
    EXPECT_EQ(*csv, std::string("step,epoch,phase,time,runtime,v\n1,0,TRAIN,,,") + c.csv + "\n");
  }
}

TEST_F(ExportTest, PhasesAndLargeIntegers) {
  auto csv = export_text(row(0, "", "WARMUP") + "\n" + row(0, "", "TEST") + "\n" +
                         row(18446744073709551615ull, "", "CHECKPOINT", 4294967295u) + "\n");
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv,
            "step,epoch,phase,time,runtime\n"
            "0,0,WARMUP,,\n"
            "0,0,TEST,,\n"
            "18446744073709551615,4294967295,CHECKPOINT,,\n");
}

TEST_F(ExportTest, HeaderNamesAreQuotedWhenNeeded) {
  auto csv = export_text(row(1, R"("a,b":1.0,"line\nfeed":2.0,"plain":3.0,"q\"x":4.0)") + "\n");
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv, "step,epoch,phase,time,runtime,\"a,b\",\"line\nfeed\",plain,\"q\"\"x\"\n1,0,TRAIN,,,1,2,3,4\n");
}

TEST_F(ExportTest, BlankOnlyFileGivesHeaderAndNoRecords) {
  uint64_t rows = 99;
  auto csv = export_text("\n   \n\r\n\t\n", &rows);
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv, "step,epoch,phase,time,runtime\n");
  EXPECT_EQ(rows, 0u);
}

TEST_F(ExportTest, ReadsAFileNamedDirectly) {
  fs::path f = write("elsewhere/rows.log", row(4, R"("x":0.5)") + "\n");
  StringSink out;
  auto n = export_csv(f, out);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(out.str(), "step,epoch,phase,time,runtime,x\n4,0,TRAIN,,,0.5\n");
  EXPECT_EQ(resolve_metrics(root_ / "elsewhere"), root_ / "elsewhere" / "metrics.jsonl");
  EXPECT_EQ(resolve_metrics(f), f);
}

TEST_F(ExportTest, HalfWrittenLastLineIsLeftOut) {
  uint64_t rows = 0;
  auto csv = export_text(row(1, R"("loss":1.0)") + "\n" + row(2, R"("loss":0.5,"new":1.0)").substr(0, 50), &rows);
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(*csv, "step,epoch,phase,time,runtime,loss\n1,0,TRAIN,,,1\n");
  EXPECT_EQ(rows, 1u);
}

TEST_F(ExportTest, FailuresWriteNothingOrStopWhereTheyHappen) {
  struct Case {
    const char* name;
    std::string text;
    ZilkError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"bad line", row(1, R"("a":1.0)") + "\n{\"step\":oops}\n" + row(2, R"("a":2.0)") + "\n", ZilkError::Kind::Json},
      {"cut line followed by a line feed", row(1, R"("a":1.0)") + "\n" + row(2, "").substr(0, 20) + "\n",
       ZilkError::Kind::Json},
      {"invalid UTF-8", row(1, R"("a":1.0)") + "\n" + row(2, "\"\xff\":1.0") + "\n", ZilkError::Kind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto csv = export_text(c.text);
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().kind(), c.kind) << csv.error().to_string();
    // Columns are scanned before anything is written.
    EXPECT_EQ(last_partial_, "");
  }
  StringSink out;
  EXPECT_EQ(export_csv(root_ / "missing", out).error().kind(), ZilkError::Kind::Io);

  // Into a file: the file before is kept, and the metrics file is never the
  // output, by any name.
  const std::string text = row(1, R"("a":1.0)") + "\n";
  write("run/metrics.jsonl", text);
  fs::create_symlink(root_ / "run" / "metrics.jsonl", root_ / "link.csv");
  for (const fs::path& output : {root_ / "run" / "metrics.jsonl", root_ / "link.csv"}) {
    auto into = export_csv_file(root_ / "run", output);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().to_string(), "io error: " + output.string() + ": the output is the metrics file itself");
    EXPECT_EQ(zilk::testing::read_text(root_ / "run" / "metrics.jsonl"), text);
  }
}

TEST_F(ExportTest, IntoAPipeAsItGoes) {
  const std::string text = row(1, R"("a":1.0)") + "\n" + row(2, R"("a":2.0,"b":3.0)") + "\n";
  write("run/metrics.jsonl", text);
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "named" : "opened");
    std::string got;
    std::thread reader([&] { got = zilk::testing::read_text(fifo); });
    core::Result<uint64_t> n = uint64_t{0};
    if (by_name) {
      n = export_csv_file(root_ / "run", fifo);
    } else {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      n = export_csv_fd(root_ / "run", fd);
      ::close(fd);
    }
    reader.join();
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(got, "step,epoch,phase,time,runtime,a,b\n1,0,TRAIN,,,1,\n2,0,TRAIN,,,2,3\n");
  }
}

// A disk that fills while the export is written, in the pass or in the
// copy under a header that changed: an error that names the output, the
// file before it kept, and no temporary file left behind.
TEST_F(ExportTest, IntoAFullDiskKeepsTheFileBefore) {
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=512k tmpfs " + disk.native() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)!std::system(("umount -l " + at.native()).c_str()); }
  } unmount{disk};
  // About 38 bytes of CSV a row; 312 KiB free beside the file before.
  const auto rows = [](uint64_t n) {
    std::string text;
    for (uint64_t step = 0; step < n; ++step)
      text += row(step, R"("acc":0.123456789012345,"loss":)" + std::to_string(step) + ".25") + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"too large to write once", rows(10000)},
      {"too large to copy under a later column", rows(5000) + row(5000, R"("test/acc":1.0)") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("run/metrics.jsonl", c.text);
    write("disk/out.csv", std::string(200 * 1024, 'x'));
    const auto into = export_csv_file(root_ / "run", disk / "out.csv", 4096);
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().os_error(), ENOSPC) << into.error().to_string();
    EXPECT_NE(into.error().to_string().find((disk / "out.csv").string()), std::string::npos);
    EXPECT_EQ(zilk::testing::read_text(disk / "out.csv"), std::string(200 * 1024, 'x'));
    for (const auto& entry : fs::directory_iterator(disk)) EXPECT_EQ(entry.path().filename(), "out.csv");
  }
}

// A rewind met in the single pass takes back the records it supersedes,
// and the columns only they held, wherever the ranges fall: the file is the
// two passes' export for every range size.
TEST_F(ExportTest, RewindsInOnePassTakeBackRecordsAndColumns) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> files = {
      {"a column only superseded rows held",
       {row(0, R"("a":1.0)"), row(1, R"("a":2.0,"c":3.0)"), row(2, R"("a":4.0)"), row(1, R"("a":5.0)")}},
      {"its place taken by a later column",
       {row(0, R"("a":1.0)"), row(1, R"("a":2.0,"c":3.0)"), row(2, R"("a":4.0)"), row(1, R"("a":5.0,"d":6.0)"),
        row(2, R"("a":7.0)")}},
      {"two rewinds, the second further back",
       {row(0, R"("x":1.0)"), row(1, R"("x":2.0)"), row(2, R"("x":3.0,"y":4.0)"), row(3, R"("x":5.0)"),
        row(2, R"("x":6.0)"), row(3, R"("x":7.0,"z":8.0)"), row(1, R"("x":9.0)"), row(2, R"("w":1.5)")}},
      {"back before the first row", {row(5, R"("a":1.0)"), row(6, R"("b":2.0)"), row(0, R"("c":3.0)")}},
      {"equal steps are no rewind",
       {row(0, R"("a":1.0)"), row(1, R"("a":2.0)"), row(1, R"("b":3.0)"), row(2, R"("a":4.0)"),
        row(1, R"("c":5.0)"), row(1, R"("b":6.0)")}},
  };
  for (const auto& [name, rows] : files) {
    SCOPED_TRACE(name);
    std::string text;
    for (const std::string& r : rows) text += r + "\n";
    write("run/metrics.jsonl", text);
    StringSink want;
    const auto n = export_csv(root_ / "run", want, UINT64_MAX);
    ASSERT_TRUE(n) << n.error().to_string();
    for (uint64_t chunk = 1; chunk <= text.size(); chunk += chunk < 64 ? 1 : 7) {
      SCOPED_TRACE(chunk);
      const auto into = export_csv_file(root_ / "run", root_ / "out.csv", chunk);
      ASSERT_TRUE(into) << into.error().to_string();
      EXPECT_EQ(*into, *n);
      ASSERT_EQ(zilk::testing::read_text(root_ / "out.csv"), want.str());
      const auto through = export_fd_text(chunk);
      ASSERT_TRUE(through.first) << through.first.error().to_string();
      ASSERT_EQ(through.second, "before\n" + want.str());
    }
  }
}

// Reading in ranges on two threads is a shortcut only: whatever the range
// size, the bytes written, the count and any error are those of one range
// over the whole file. Files mix the writer's rows with other forms, blank
// and CRLF lines, rewinds, names that appear late, a line longer than a
// range, and sometimes a bad line, invalid UTF-8 or a half-written end.
TEST_F(ExportTest, RangesChangeNothing) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string text = zilk::testing::random_metrics_file(rng);
    write("run/metrics.jsonl", text);

    StringSink plain_out;
    const auto plain = export_csv(root_ / "run", plain_out, UINT64_MAX);
    for (uint64_t chunk : {1, 2, 7, 64, 333, 4096}) {
      // The smallest ranges (a range per byte or so) on a few files only:
      // they cost most, under ThreadSanitizer above all.
      if (chunk < 64 && round >= 3) continue;
      SCOPED_TRACE(chunk);
      StringSink out;
      const auto got = export_csv(root_ / "run", out, chunk);
      ASSERT_EQ(got.has_value(), plain.has_value());
      if (got) EXPECT_EQ(*got, *plain);
      else EXPECT_EQ(got.error().to_string(), plain.error().to_string());
      ASSERT_EQ(out.str(), plain_out.str());

      // Into a file, mostly in one pass: the same file, or the same error
      // with the file before it left as it was.
      const fs::path file = root_ / "out.csv";
      write("out.csv", "before\n");
      const auto into = export_csv_file(root_ / "run", file, chunk);
      ASSERT_EQ(into.has_value(), plain.has_value());
      if (into) EXPECT_EQ(*into, *plain);
      else EXPECT_EQ(into.error().to_string(), plain.error().to_string());
      ASSERT_EQ(zilk::testing::read_text(file), into ? plain_out.str() : "before\n");
      for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_EQ(entry.path().filename().string().find(".out.csv.tmp"), std::string::npos) << entry.path();

      // Into a file opened by the caller (standard output sent to a file),
      // from its offset on: the same bytes after what it held, or nothing.
      const auto through = export_fd_text(chunk);
      ASSERT_EQ(through.first.has_value(), plain.has_value());
      if (through.first) EXPECT_EQ(*through.first, *plain);
      else EXPECT_EQ(through.first.error().to_string(), plain.error().to_string());
      ASSERT_EQ(through.second, into ? "before\n" + plain_out.str() : "before\n");
    }
  }
}

TEST(EscapeTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"loss", "loss"},       {"", ""},           {"a,b", "\"a,b\""},     {"q\"x", "\"q\"\"x\""},
      {"l\nf", "\"l\nf\""},   {"c\rr", "\"c\rr\""}, {"sp ace", "sp ace"}, {"\"", "\"\"\"\""},
      {"\u0394 ok", "\u0394 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EscapedField f = escape(c.in);
    EXPECT_EQ(f.view(), c.out);
    EXPECT_EQ(f.copied(), c.in != c.out);
    if (!f.copied()) {
      EXPECT_EQ(f.view().data(), c.in.data());
    }
  }
  // A moved owned field still views its own copy.
  EscapedField moved = std::move(escape("x,y"));
  EXPECT_EQ(moved.view(), "\"x,y\"");
}

TEST(WriteRowTest, JoinsEscapedFieldsAndEndsWithLineFeed) {
  StringSink out;
  const std::vector<std::string_view> fields = {"1", "", "a,b", "z"};
  ASSERT_TRUE(write_row(out, fields));
  const std::vector<std::string_view> none;
  ASSERT_TRUE(write_row(out, none));
  EXPECT_EQ(out.str(), "1,,\"a,b\",z\n\n");
}

TEST(PhaseStrTest, WireNames) {
  EXPECT_EQ(phase_str(core::Phase::Train), "TRAIN");
  EXPECT_EQ(phase_str(core::Phase::Eval), "EVAL");
  EXPECT_EQ(phase_str(core::Phase::Test), "TEST");
  EXPECT_EQ(phase_str(core::Phase::Checkpoint), "CHECKPOINT");
  EXPECT_EQ(phase_str(core::Phase::Warmup), "WARMUP");
}

TEST(FdSinkTest, WriteFailureIsAnIoError) {
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  // Small writes stay buffered; the failure shows at the latest on flush.
  auto w = sink.write("step,epoch,phase,time,runtime\n");
  auto f = sink.flush();
  ::close(fd);
  ASSERT_TRUE(w);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ZilkError::Kind::Io);
  EXPECT_EQ(f.error().os_error(), ENOSPC);
}

TEST(FdSinkTest, WritesPiecesLargerThanItsBufferInOrder) {
  zilk::testing::TempDir tmp;
  const fs::path file = tmp / "out";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string expect;
  FdSink sink(fd);
  for (size_t size : {size_t{7}, FdSink::kBufferSize - 3, size_t{5}, 3 * FdSink::kBufferSize, size_t{9}}) {
    std::string piece(size, static_cast<char>('a' + expect.size() % 26));
    ASSERT_TRUE(sink.write(piece));
    expect += piece;
  }
  ASSERT_TRUE(sink.flush());
  ::close(fd);
  const std::string got = zilk::testing::read_text(file);
  EXPECT_TRUE(got == expect) << "sizes " << got.size() << " vs " << expect.size();
}

// Through a replacement file, a write larger than the point where writeback
// starts reaches the target whole and in order once committed, and nothing
// of it shows before.
TEST(FdSinkTest, WritesThroughAReplacementFileLandOnCommit) {
  zilk::testing::TempDir tmp;
  const fs::path file = tmp / "out.csv";
  zilk::testing::write_under(tmp.path(), "out.csv", "old\n");
  auto replacement = ReplacementFile::create(file);
  ASSERT_TRUE(replacement) << replacement.error().to_string();
  std::string expect;
  {
    FdSink sink(*replacement);
    for (size_t i = 0; expect.size() < 2 * ReplacementFile::kWriteBehindBytes + 100; ++i) {
      const std::string piece = std::to_string(i) + "," + std::string(i % 300, 'x') + "\n";
      ASSERT_TRUE(sink.write(piece));
      expect += piece;
    }
    ASSERT_TRUE(sink.flush());
  }
  EXPECT_EQ(zilk::testing::read_text(file), "old\n");
  ASSERT_TRUE(replacement->commit());
  const std::string got = zilk::testing::read_text(file);
  EXPECT_TRUE(got == expect) << "sizes " << got.size() << " vs " << expect.size();
}

}  // namespace
}  // namespace export_test
}  // namespace zilk::store
