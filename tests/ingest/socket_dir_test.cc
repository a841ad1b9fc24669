#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ingest/socket.h"
#include "ingest/socket_dir.h"
#include "test_util.h"

namespace zilk::ingest {
namespace socket_dir_test {
namespace {

namespace fs = std::filesystem;
using zilk::testing::TempDir;

// Every directory is made where its socket fits, is the user's own and
// private, and its socket binds; a base too long for that gives way to
// /tmp, and a name too long for even that is cut.
TEST(SocketDir, TheSocketAlwaysFitsAndBinds) {
  TempDir tmp;
  const std::string room(80, 'x');  // per-job scratch paths are this long
  struct Case {
    const char* what;
    fs::path base;
    std::string name;
    bool moved;
    std::string prefix;  // of the directory's name
  };
  const Case cases[] = {
      {"a short base", tmp.path(), "42-0-1", false, "zilk-42-0-1-"},
      {"a base too long for the socket", tmp / room, "42-0-1", true, "zilk-42-0-1-"},
      {"a name with a slash and spaces", tmp.path(), "a/b c", false, "zilk-a_b_c-"},
      {"a name too long for any base", tmp / room, std::string(200, 'n'), true, "zilk-nnnn"},
  };
  fs::create_directories(tmp / room);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = make_socket_dir(c.base, c.name);
    ASSERT_OK(d);
    EXPECT_EQ(d->moved_from.has_value(), c.moved);
    EXPECT_EQ(d->dir.parent_path(), c.moved ? fs::path(kShortSocketBase) : c.base);
    EXPECT_EQ(d->dir.filename().native().rfind(c.prefix, 0), 0u) << d->dir;
    EXPECT_LE(d->socket.native().size(), kMaxSocketPath);
    struct stat st {};
    ASSERT_EQ(::lstat(d->dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    auto bound = bind(d->socket);
    EXPECT_TRUE(bound.has_value()) << bound.error().to_string();
    const fs::path dir = d->dir;
    remove_socket_dir(*d);
    EXPECT_FALSE(fs::exists(dir));
  }
}

// A directory whose owner is gone (its lock free) goes with the next one
// made beside it; one whose owner lives, that holds something else, that
// has no lock (an older version's), that is another user's, or that is
// reached through a link stays.
TEST(SocketDir, OnlyAbandonedDirectoriesAreRemoved) {
  TempDir tmp;
  const fs::path base = tmp.path();
  auto made = [&](const char* name) {
    auto d = make_socket_dir(base, name);
    EXPECT_TRUE(d.has_value());
    zilk::testing::write_text(d->socket, "");  // as a killed engine leaves it
    zilk::testing::write_text(d->dir / "engine.sock.lock", "");
    return std::move(*d);
  };
  // All made first (each one made removes the abandoned ones), then left
  // as each case leaves them.
  SocketDir gone = made("gone");
  SocketDir alive = made("alive");
  SocketDir busy = made("busy");
  SocketDir old = made("old");
  SocketDir linked = made("linked");
  std::optional<SocketDir> foreign;
  if (::geteuid() == 0) foreign = made("foreign");
  gone.owner = core::Fd();  // its owner was killed
  busy.owner = core::Fd();
  zilk::testing::write_text(busy.dir / "notes.txt", "the user's");
  old.owner = core::Fd();
  fs::remove(old.dir / "owner.lock");
  linked.owner = core::Fd();
  const fs::path outside = tmp / "outside";
  fs::create_directory(outside);
  fs::rename(linked.dir, outside / "target");
  fs::create_directory_symlink(outside / "target", base / "zilk-link");
  if (foreign) {
    foreign->owner = core::Fd();
    for (const auto& e : fs::recursive_directory_iterator(foreign->dir))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(foreign->dir.c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(remove_abandoned_socket_dirs(base), 1u);
  EXPECT_FALSE(fs::exists(gone.dir));
  EXPECT_TRUE(fs::exists(alive.socket));
  EXPECT_TRUE(fs::exists(busy.dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(old.socket));
  EXPECT_TRUE(fs::exists(outside / "target" / "owner.lock"));
  EXPECT_TRUE(fs::is_symlink(base / "zilk-link"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(foreign->socket));
  }

  // Making one removes them too; its own stays.
  alive.owner = core::Fd();
  auto fresh = make_socket_dir(base, "fresh");
  ASSERT_OK(fresh);
  EXPECT_FALSE(fs::exists(alive.dir));
  EXPECT_TRUE(fs::exists(fresh->dir / "owner.lock"));
  remove_socket_dir(*fresh);
}

// The lock stays held by a child that inherited it after the maker let its
// own copy go (the engine, when its wrapper was killed).
TEST(SocketDir, AnInheritedLockKeepsTheDirectory) {
  TempDir tmp;
  auto d = make_socket_dir(tmp.path(), "engine");
  ASSERT_OK(d);
  // The child has its copy of the lock from the fork on.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  d->owner = core::Fd();
  EXPECT_EQ(remove_abandoned_socket_dirs(tmp.path()), 0u);
  EXPECT_TRUE(fs::exists(d->dir / "owner.lock"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(remove_abandoned_socket_dirs(tmp.path()), 1u);
  EXPECT_FALSE(fs::exists(d->dir));
}

}  // namespace
}  // namespace socket_dir_test
}  // namespace zilk::ingest
