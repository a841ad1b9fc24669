#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ingest/socket.h"
#include "test_util.h"

namespace zilk::ingest {
namespace socket_test {
namespace {

using core::Fd;
using zilk::testing::frame;
using zilk::testing::Mp;
using zilk::testing::TempDir;

// A connected stream pair: tests write raw bytes on one end, read frames on
// the other.
struct Pipe {
  // The pair is blocking, so a send larger than the socket buffer waits until the other end is
  // read.
  Fd reader, writer;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader = Fd(fds[0]);
    writer = Fd(fds[1]);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Assigning an empty Fd drops the write end, which the reader then sees as the end of the
  // stream.
  void close_writer() { writer = Fd(); }
};

// The FrameReader lasts for one call, so this suits tests that read a single frame; a test that
// reads several keeps one reader for the whole stream.
core::Result<FrameOutcome> read_one(Pipe& p) {
  FrameReader r(p.reader.get());
  return read_frame(r);
}

// A frame without a time gets the time it was read; one with a time keeps it.
TEST(ReadFrame, DecodesTheSmallestPhaseChangeFrame) {
  Pipe p;
  const double before = core::time_now();
  p.send(std::string("\x05\x00\x00\x00\x82\x00\x02\x01\x01", 9));
  auto f = read_one(p);
  ASSERT_OK(f);
  core::Event e = std::get<core::Event>(*f);
  ASSERT_TRUE(e.time());
  EXPECT_GE(*e.time(), before);
  EXPECT_LE(*e.time(), core::time_now());
  e.set_time(std::nullopt);
  EXPECT_EQ(e, core::Event(core::PhaseChange{core::Phase::Eval}));
  // The same with its own time: key 2, a float 64 of 1767571200.5.
  Pipe timed;
  timed.send(std::string("\x0f\x00\x00\x00\x83\x00\x02\x01\x01\x02\xcb\x41\xda\x56\xbf\xc0\x20\x00\x00", 19));
  auto t = read_one(timed);
  ASSERT_OK(t);
  EXPECT_EQ(std::get<core::Event>(*t).time(), 1767571200.5);
}

TEST(ReadFrame, ErrorsAndEndsOfStream) {
  struct Case { std::string bytes; bool close; std::string want; };  // want "" = end of stream
  // Closing before the first byte is a normal end, but closing inside the header or the body is an
  // io error. The length 5 written big-endian reads as 0x05000000 = 83886080 and is refused by the
  // cap, and 16777217 is one byte over it. A zero length passes that check and fails in the
  // decoder, which finds no data.
  const Case cases[] = {
      {"", true, ""},
      {std::string("\x00\x00\x00\x05\x82\x00\x02\x01\x01", 9), true,
       "protocol error: frame length 83886080 exceeds cap 16777216"},
      {std::string("\x01\x00\x00\x01", 4), true, "protocol error: frame length 16777217 exceeds cap 16777216"},
      {std::string("\x00\x00\x00\x00", 4), true, "protocol error: unexpected end of MessagePack data"},
      {std::string("\x05\x00", 2), true, "io error: failed to fill whole buffer"},
      {std::string("\x05\x00\x00\x00\x82\x00", 6), true, "io error: failed to fill whole buffer"},
      {frame(Mp().map(1).str("type").str("PHASE_CHANGE").bytes()), true, "protocol error: missing field `data`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Pipe p;
    p.send(c.bytes);
    if (c.close) p.close_writer();
    auto f = read_one(p);
    if (c.want.empty()) {
      ASSERT_OK(f);
      EXPECT_TRUE(std::holds_alternative<EndOfStream>(*f));
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().to_string(), c.want);
    }
  }
}

TEST(ReadFrame, SplitAndCoalescedWritesAndTrailingGarbage) {
  Pipe p;
  // The garbage lies inside the frame, counted by its length, so the reader must skip it after the
  // message and start the next frame at the right byte.
  const std::string a = frame(zilk::testing::batch_msg(1, {{0, 0.5}}) + "garbage");
  const std::string b = frame(zilk::testing::finished_msg(2.0));
  std::thread writer([&] {
    for (char c : a) p.send(std::string(1, c));  // one frame over many small writes
    p.send(b + b);                               // two frames in one write
    p.close_writer();
  });
  FrameReader r(p.reader.get());
  std::vector<core::Event> got;
  for (;;) {
    auto f = read_frame(r);
    ASSERT_OK(f);
    if (std::holds_alternative<EndOfStream>(*f)) break;
    got.push_back(std::get<core::Event>(*f));
  }
  writer.join();
  // One frame from a and two from b; the trailing bytes add neither an event nor an error.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].is<core::MetricsBatch>());
  EXPECT_TRUE(got[2].is<core::RunFinished>());
}

TEST(ReadFrame, AcceptsABodyOfExactlyTheCap) {
  Pipe p;
  // A CONFIG_PATCH whose string fills the frame to exactly 16 MiB.
  Mp head;
  head.map(2).str("type").str("CONFIG_PATCH").str("data");
  // The 5-byte header holds only for strings too long for the shorter MessagePack forms, as this
  // one is. The assertion on the body size below catches a miscount.
  const size_t str_len = kMaxFrameLen - head.bytes().size() - 5;  // str32 header is 5 bytes
  std::string body = head.bytes() + Mp().str(std::string(str_len, 'x')).bytes();
  ASSERT_EQ(body.size(), kMaxFrameLen);
  // Writing 16 MiB from this thread would block once the socket buffer filled, with nobody
  // reading, so the writer gets its own.
  std::thread writer([&] {
    p.send(frame(body));
    p.close_writer();
  });
  auto f = read_one(p);
  writer.join();
  ASSERT_OK(f);
  EXPECT_EQ(std::get<core::Event>(*f).get_if<core::ConfigPatch>()->patch.as_string().size(), str_len);
}

TEST(Bind, ReplacesAStaleSocketWithMode0600AndRefusesOtherEntries) {
  TempDir tmp;
  const auto path = tmp / "s.sock";
  {
    auto first = bind(path);
    ASSERT_OK(first);
  }  // closed, but the socket file stays behind like after a crash
  ASSERT_TRUE(std::filesystem::exists(path));
  auto second = bind(path);
  ASSERT_OK(second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The connection can be made before accept is called because the bound socket is already
  // listening and the kernel queues it.
  auto client = connect(path);
  ASSERT_OK(client);
  auto server = accept(*second);
  ASSERT_OK(server);

  // An ordinary file at the path is left with its content intact; clearing the way applies to
  // stale sockets.
  zilk::testing::write_text(tmp / "file", "keep me");
  auto on_file = bind(tmp / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind(), core::ZilkError::Kind::Io);
  EXPECT_EQ(zilk::testing::read_text(tmp / "file"), "keep me");
  EXPECT_FALSE(bind(tmp / "missing-dir" / "s.sock"));
}

TEST(Bind, ALiveSocketIsNeitherReplacedNorRemovedByAnotherOwner) {
  TempDir tmp;
  const auto path = tmp / "s.sock";
  auto live = bind(path);
  ASSERT_OK(live);
  // The identity is taken while the path still leads to this socket, so that it can be told apart
  // later from another one under the same name.
  auto id = socket_identity(path);
  ASSERT_OK(id);
  auto again = bind(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "io error: socket " + path.native() + " is in use by another process");
  EXPECT_FALSE(remove_stale_socket(path));
  ASSERT_TRUE(std::filesystem::exists(path));

  // Replaced by another socket meanwhile (unlinked, as an older engine
  // would): the first owner, still open, leaves the new one alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = bind(path, false);  // bound, not yet listening
  ASSERT_OK(other);
  // The path now leads to the second socket, so the first owner's identity no longer matches and
  // nothing is unlinked.
  EXPECT_FALSE(remove_socket_if_same(path, *id));
  EXPECT_TRUE(std::filesystem::exists(path));
  auto other_id = socket_identity(path);
  ASSERT_OK(other_id);
  ASSERT_OK(start_listening(*other));
  ASSERT_OK(connect(path));
  // Identity decides here, not liveness: the socket is listening and has just taken a connection,
  // yet its owner's identity removes the file.
  EXPECT_TRUE(remove_socket_if_same(path, *other_id));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The path does not exist at all, and the message carries both the path and the system's error
// number.
TEST(Connect, NoListenerIsAnIoError) {
  TempDir tmp;
  auto c = connect(tmp / "nobody.sock");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "io error: " + (tmp / "nobody.sock").native() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace socket_test
}  // namespace zilk::ingest
