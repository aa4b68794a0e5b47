/*
 * POSIX wrappers that turn errno failures into Errors formatted by OsError. UniqueFd owns a
 * descriptor, and its Close reports errno. ReadAt and WriteAll loop over pread and write until the
 * request is complete, retrying on EINTR. FdSource and FdSink build on these to give sequential
 * ByteSource and ByteSink objects over a descriptor. CreateUniqueFile and MakeDirs handle creating
 * new files and directories, and DirName and BaseName split paths lexically.
 */
#include "engine/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace kestrune::engine {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::generic_category().message(err);
  return Error{std::move(text)};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self check, o.release() would hand back a descriptor that Close had just closed.
  if (this != &o) {
    Close();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  // After EINTR the descriptor is already released on Linux; treat as done.
  return (rc == 0 || errno == EINTR) ? 0 : errno;
}

Result<UniqueFd> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  return UniqueFd(fd);
}

Result<size_t> ReadAt(int fd, const std::string& path, char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    // Each retry reads at offset + done, so the file position of the descriptor is never used or
    // moved.
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    // A zero return means end of file; the short count is returned and callers such as FdSource
    // decide whether that is an error.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Status WriteAll(int fd, const std::string& path, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    // A partial write advances past the bytes accepted and retries the rest.
    data += put;
    n -= static_cast<size_t>(put);
  }
  return Ok();
}

Result<UniqueFd> CreateUniqueFile(const std::string& dir, const std::string& prefix, mode_t mode,
                                  std::string* path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string candidate;
  for (int attempt = 0; attempt < 100; ++attempt) {
    candidate = dir + "/" + prefix;
    // Each attempt appends 8 characters drawn from the 36-character alphabet using
    // std::random_device.
    for (int i = 0; i < 8; ++i) candidate += kAlphabet[rd() % (sizeof(kAlphabet) - 1)];
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *path = candidate;
      return UniqueFd(fd);
    }
    // Only a name clash is retried; any other failure, such as a missing directory, ends the
    // search at once. *path is set only on success.
    if (errno != EEXIST) return OsError("open", candidate, errno);
  }
  return OsError("open", candidate, EEXIST);
}

void MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  std::string parent = DirName(path);
  // Recursion stops at "." and "/" because these always exist, and at a path DirName cannot
  // shorten.
  if (parent == path || parent == "." || parent == "/") return;
  MakeDirs(parent, mode);
  ::mkdir(path.c_str(), mode);
}

std::string DirName(const std::string& path) {
  // Trailing slashes are ignored: "a/b/" gives "a", "a//b" gives "a" through the find_last_not_of
  // at keep, and "///" gives "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  // For "a/b/", end is 2 and slash is 1, so the substring starting at 2 has length 1, giving "b".
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

Status FdSink::Write(std::string_view bytes) {
  if (!status_.ok()) return status_;
  status_ = WriteAll(fd_, path_, bytes.data(), bytes.size());
  return status_;
}

Status FdSource::ReadExact(char* out, size_t n) {
  auto got = ReadAt(fd_, path_, out, n, offset_);
  if (!got.ok()) return got.error();
  // A short read is an error here, and offset_ advances only after a complete read, so a failed
  // call leaves the position unchanged.
  if (*got != n) return Error{"unexpected EOF"};
  offset_ += n;
  return Ok();
}

}  // namespace kestrune::engine
