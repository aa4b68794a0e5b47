// Lists a dump directory in archive order: depth first, a directory directly
// before its contents, names within one directory in ascending byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace kestrune::engine {

struct DumpEntry {
  std::string name;  // relative, "/"-separated; directories end in "/"
  std::string path;  // full path on disk
  bool isDir = false;
  uint64_t size = 0;  // files only, as seen by the walk
};

// The root itself has no entry. Anything that is not a directory (after
// lstat) is a file entry; it is opened only when packed. The first path that
// cannot be examined or listed ends the walk with its error.
Result<std::vector<DumpEntry>> WalkDump(const std::string& root);

}  // namespace kestrune::engine
