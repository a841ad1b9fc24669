// Whole-file reads and writes with error codes, an appending buffered
// file writer, and directories private to their user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace zilk::store {

// The most a metadata file (run.meta, summary.json) may hold; the system
// writes a few hundred bytes.
inline constexpr size_t kMaxMetaFileBytes = 16 * 1024 * 1024;
// The most one line of a run log may hold: far more than any record the
// system writes, far less than memory.
inline constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

// Whether opening a file follows a symbolic link at its own name. A file the
// user names is opened wherever it leads; a file the program finds inside a
// run directory (which another user may be able to write into) is not, so
// that a planted link cannot make a reader show or serve some other file.
enum class Links { Follow, NoFollow };

// Makes sure `path` is a directory of this user's that nobody else can
// write into, for files kept where every user can create names (under
// $TMPDIR): made with mode 0700 when missing, never through a symbolic
// link. One that is there is taken only when it is a directory itself (not
// a link to one) that belongs to this user; if others could write into it
// (group or other write permission), it is made 0700 first. Anything else
// (another user's directory, a link, a file) is refused with an error
// naming the path and what is there.
core::Status make_private_dir(const std::filesystem::path& path);

// The error of an open of a file of a run, without following a link at its
// own name, that failed with `err`: a link is named as such ("is a symbolic
// link, which is not followed in a run directory"); the error names `path`.
core::ZilkError run_file_open_error(const std::filesystem::path& path, int err);

// A file of scratch space under $TMPDIR (else /tmp), removed from its
// directory at once: it goes when `fd` closes. `name` is where it was made,
// for messages.
struct ScratchFile {
  core::Fd fd;
  std::string name;
};
core::Result<ScratchFile> scratch_file();

// Opens an existing file of a run for reading and returns its descriptor.
// Run files are read by path from directories anyone may write into, so the
// open never blocks (a FIFO would wait for a writer) and anything but a
// regular file (a FIFO, a device such as /dev/zero, a directory; with
// Links::NoFollow a symbolic link) is refused. Errors name the path.
core::Result<core::Fd> open_run_file(const std::filesystem::path& path, Links links = Links::Follow);
// The size of a file of a run, opened as open_run_file opens it.
core::Result<uint64_t> run_file_size(const std::filesystem::path& path, Links links = Links::Follow);

// A whole regular file of at most `max_bytes`, opened as open_run_file
// opens it; errors name the path.
core::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes = kMaxMetaFileBytes,
                                    Links links = Links::Follow);
// Creates or truncates `path` (0666 before the umask) and writes `bytes`.
core::Status write_file(const std::filesystem::path& path, std::string_view bytes);

// The new contents of a file, which replace the old ones only when
// committed: bytes go to a fresh temporary file beside the target (same
// directory, so the rename is atomic), and commit() syncs it and renames it
// over the target. A reader sees the old file or the new one, never part of
// either; a failure (a full disk) leaves the old file as it was, and an
// uncommitted replacement removes its temporary file when dropped.
//
// With Links::Follow (a file the user names, an export's output) a symbolic
// link is followed: the file it names is replaced, the link stays; and an
// existing target that is not a regular file (a terminal, a FIFO,
// /dev/stdout) cannot be replaced and is written in place instead. With
// Links::NoFollow (a file of a run directory) the name itself is replaced,
// whatever it was (a link or a FIFO someone planted there goes, and nothing
// is written through it). A replaced regular file keeps its permission
// bits; a new one gets 0666 before the umask.
class ReplacementFile {
 public:
  static core::Result<ReplacementFile> create(const std::filesystem::path& target, Links links = Links::Follow);
  ReplacementFile(ReplacementFile&& o) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  // Open for reading too, unless in place.
  int fd() const { return fd_.get(); }
  // Writes straight into the target (one that is not a regular file, such
  // as a device or a pipe): what is written cannot be read back or undone.
  bool in_place() const { return temp_.empty(); }
  // Appends; a temporary file is handed to the disk every kWriteBehindBytes
  // as it grows, so that commit's sync waits for the last part only.
  core::Status write(std::string_view bytes);
  static constexpr uint64_t kWriteBehindBytes = 8 * 1024 * 1024;
  // Cuts the file to its first `size` bytes and writes on from there (not
  // in place).
  core::Status truncate(uint64_t size);
  // Syncs, closes and renames into place (then syncs the directory).
  core::Status commit();

 private:
  ReplacementFile(core::Fd fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(std::move(fd)), temp_(std::move(temp)), target_(std::move(target)) {}
  core::Fd fd_;
  core::Fd dir_;                // the directory, for a file replaced without following links
  std::filesystem::path temp_;  // empty when writing in place (with dir_: a name in it)
  std::filesystem::path target_;
  uint64_t written_ = 0;  // bytes written
  uint64_t pushed_ = 0;   // of those, bytes whose writeback was started
};

// Replaces `path` with `bytes` through a ReplacementFile.
core::Status replace_file(const std::filesystem::path& path, std::string_view bytes, Links links = Links::Follow);

// Appends to one file of a run through a fixed-size buffer; bytes reach the
// file when the buffer fills or on flush(). The file is never opened
// through a symbolic link at its own name. Owned by one thread.
//
// accepted() counts the bytes handed to write() since open, persisted() the
// bytes the file has taken: after a failed write or flush the bytes between
// the two never reach the file (a failed flush discards its buffer, so a
// retry never writes a line twice).
//
// A file taking a fast stream (writes of kReserveFrom bytes or more) has
// disk space set aside ahead of its end, kReserveAhead at a time, its size
// unchanged: the filesystem then maps its blocks in a few large extents
// instead of block by block as each write arrives, which is most of what a
// write into the page cache costs past the copy. Only while the filesystem
// has kReserveRoom free, so that a nearly full disk fills exactly as it
// would without it; a filesystem that cannot reserve is left alone. What is
// still reserved past the end is given back when the file is closed or cut
// back (a process killed outright leaves it, at most kReserveAhead and one
// write more, allocated but not part of the file).
//
// A descriptor can die under the appender: a FUSE mount whose transport
// died and came back (sshfs reconnecting) answers EIO or EBADF on it for
// good, an NFS server that lost it ESTALE, and a file removed or replaced
// at its path takes nothing more that a reader would see. realign() then
// opens the file at the path anew (as open() does) and goes on there. The
// file at the path is taken for the one this appender wrote: only its
// recorder writes a run's log (store/run_lock.h).
class BufferedAppender {
 public:
  static core::Result<BufferedAppender> open(const std::filesystem::path& path,
                                             size_t buffer_size = 8192);
  BufferedAppender(BufferedAppender&& o) noexcept;
  BufferedAppender& operator=(BufferedAppender&&) = delete;
  ~BufferedAppender();

  core::Status write(std::string_view bytes);
  core::Status flush();
  // For writing in place: where `room` bytes can be written into the
  // buffer, or nullptr when it lacks the room (write() then). taken(n)
  // takes the first n of them, as write() of those bytes would.
  char* space(size_t room) { return cap_ - len_ >= room ? buf_.get() + len_ : nullptr; }
  void taken(size_t n) {
    len_ += n;
    accepted_ += n;
  }

  uint64_t accepted() const { return accepted_; }
  uint64_t persisted() const { return persisted_; }
  const std::filesystem::path& path() const { return path_; }
  // After a failure: cuts the file back to `keep` of the bytes accepted
  // since open (the end of its last whole line), drops the buffer, and
  // carries on from there, as if nothing after `keep` had been written.
  core::Status cut_back(uint64_t keep);

  // Whether the descriptor is dead: the last failure said so (EIO, ESTALE,
  // ENOTCONN, ENXIO, EBADF, ENODEV and the like), it cannot be looked at,
  // or the path no longer leads to its file (removed, or replaced).
  bool dead() const;
  // After a failure: brings the appender back in line with its file, and
  // returns where the file now ends in bytes accepted since open: `whole`
  // (the end of the last line the owner knows to be whole in the file) when
  // the file holds that much and a line ends there, else the end of the
  // file's last whole line before it, for a file that lost bytes it had
  // taken (a network file system loses writes in flight when its
  // connection dies, after it took them). A dead
  // descriptor, or any when `reopen`, is first replaced by the file opened
  // anew at the path. The file is cut back to the end returned (no part of
  // a line is left for the next to join), the buffer is dropped, and
  // writing goes on from there. When the file holds less than it held when
  // opened, what it holds counts as held before: 0 is returned. Errors
  // (the file cannot be opened, looked at or cut back; the appender is
  // then to be realigned again before it writes) name the path.
  core::Result<uint64_t> realign(uint64_t whole, bool reopen = false);
  // The lines (line feeds) the file holds between `from` and `to`, bytes
  // accepted since open.
  core::Result<uint64_t> count_lines(uint64_t from, uint64_t to) const;

  static constexpr size_t kReserveFrom = 64 * 1024;
  static constexpr uint64_t kReserveAhead = 8 * 1024 * 1024;
  static constexpr uint64_t kReserveRoom = 64 * kReserveAhead;

 private:
  BufferedAppender(core::Fd fd, size_t cap, std::filesystem::path path, uint64_t base)
      : fd_(std::move(fd)), cap_(cap), buf_(new char[cap]), path_(std::move(path)), base_(base) {}
  static core::Result<core::Fd> open_for_append(const std::filesystem::path& path);
  core::Fd fd_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;  // bytes in buf_
  std::filesystem::path path_;
  uint64_t base_ = 0;  // the file's size when opened
  uint64_t accepted_ = 0;
  uint64_t persisted_ = 0;
  // Space reserved up to this offset (0: none); reserving stops for good
  // once the filesystem refuses.
  uint64_t reserved_to_ = 0;
  bool reserving_ = true;
  int last_errno_ = 0;  // of the last failure, 0 once realigned
  void reserve_for(size_t n);
  // Notes a failure's errno; `named`: the error names the path already.
  core::ZilkError failed(const core::ZilkError& e, bool named = false);
  core::Status put(std::string_view bytes);
  void give_back_reserve();
};

}  // namespace zilk::store
