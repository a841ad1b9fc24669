#include "core/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace zilk::core {
namespace fd_test {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Fd read, write;
  explicit Pipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Fd, OwnsExactlyOneDescriptor) {
  Pipe p;
  const int r = p.read.get(), w = p.write.get();
  {
    Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    EXPECT_TRUE(is_open(r));
    // Assigning over an owning Fd closes what it held.
    moved = std::move(p.write);
    EXPECT_FALSE(is_open(r));
    EXPECT_TRUE(is_open(w));
    EXPECT_EQ(moved.get(), w);
  }
  EXPECT_FALSE(is_open(w));

  Pipe q;
  const int released = q.read.release();
  EXPECT_FALSE(q.read);
  EXPECT_TRUE(is_open(released));
  ::close(released);

  EXPECT_TRUE(q.write.close().has_value());
  EXPECT_FALSE(q.write);
  EXPECT_TRUE(Fd().close().has_value());  // closing nothing is not an error
}

void on_signal(int) {}

// A pipe reader that drains slowly while the writer is interrupted by
// signals: write(2) returns short counts and EINTR, and every byte must
// still arrive once and in order.
TEST(WriteAll, WholeBufferThroughShortWritesAndSignals) {
  struct sigaction action {}, old {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted writes return early
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  Pipe p;
  const std::string data = pattern(4 << 20);
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  std::atomic<bool> writing{true};
  const pthread_t writer = ::pthread_self();
  std::thread signaller([&] {
    while (writing.load()) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::yield();
    }
  });

  uint64_t done = 0;
  const Status st = write_all(p.write.get(), data, done);
  writing.store(false);
  signaller.join();
  p.write = Fd();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  EXPECT_EQ(done, data.size());
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

// A write that fails part way reports the errno, and `done` counts exactly
// the bytes the pipe took, so a caller knows what reached the file.
TEST(WriteAll, FailurePartWayCountsWhatWasTaken) {
  Pipe p(O_NONBLOCK);
  const std::string data = pattern(1 << 20);  // more than a pipe holds
  uint64_t done = 5;                          // adds to what is there
  const Status st = write_all(p.write.get(), data, done);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().os_error(), EAGAIN);
  EXPECT_EQ(st.error().to_string().rfind("io error: ", 0), 0u);

  std::string drained;
  char buf[65536];
  for (ssize_t n; (n = ::read(p.read.get(), buf, sizeof buf)) > 0;) drained.append(buf, static_cast<size_t>(n));
  ASSERT_GT(drained.size(), 0u);
  EXPECT_EQ(done, 5 + drained.size());
  EXPECT_EQ(drained, data.substr(0, drained.size()));
}

}  // namespace
}  // namespace fd_test
}  // namespace zilk::core
