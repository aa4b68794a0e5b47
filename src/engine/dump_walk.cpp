/*
 * Builds the archive-order entry list by recursion. ListNames reads and byte-sorts one directory.
 * Walk lstats each name and either appends a directory entry (with a name ending in "/") before
 * recursing into it, or appends a file entry with its lstat size. Links are not followed, so a
 * link to a directory becomes a file entry.
 */
#include "engine/dump_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/os_file.h"

namespace kestrune::engine {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return OsError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d.get());
    if (!e) {
      // errno is cleared before each readdir because a null return means either the end of the
      // directory or an error, and only errno tells them apart.
      if (errno != 0) return OsError("readdirent", dir, errno);
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // std::string compares char_traits<char>, i.e. as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

Status Walk(const std::string& dir, const std::string& prefix, std::vector<DumpEntry>& out) {
  auto names = ListNames(dir);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      // prefix accumulates the relative name: directory "db1" followed by file "a.bson" gives
      // "db1/" and then "db1/a.bson".
      out.push_back({prefix + n + "/", path, true, 0});
      Status s = Walk(path, prefix + n + "/", out);
      if (!s.ok()) return s;
    } else {
      out.push_back({prefix + n, path, false, static_cast<uint64_t>(st.st_size)});
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<DumpEntry>> WalkDump(const std::string& root) {
  struct stat st {};
  // This uses stat, not lstat, so a root given as a link to a directory is followed, unlike the
  // entries below it.
  if (stat(root.c_str(), &st) != 0) return OsError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return OsError("open", root, ENOTDIR);
  std::vector<DumpEntry> out;
  // Trailing slashes are trimmed so that paths read "root/name" rather than "root//name". A lone
  // "/" is kept.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  Status s = Walk(base, "", out);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace kestrune::engine
