/*
 * Maps archive entry names to paths below an extraction directory and reads the entry's directory
 * flag and permission bits. CleanPath normalises lexically without touching the file system.
 * ResolveEntryTarget converts backslashes to slashes, joins the name onto the cleaned base and
 * cleans again. Inside then checks the result against the base. Host-specific attribute reading is
 * shared by IsDirectoryEntry and EntryFileMode.
 */
#include "engine/extract_path.h"

#include <sys/stat.h>

#include <vector>

#include "engine/zip_format.h"

namespace kestrune::engine {

using namespace zipfmt;

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so the last element is still taken when no slash follows it; ""
  // yields one empty part and so ".".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // Examples: "a/./b/../c" gives "a/c", "../x" keeps "../x", and "/../x" gives "/x" because
      // nothing climbs above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PortableEntryName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

namespace {

bool Inside(const std::string& base, const std::string& target) {
  if (target == base) return true;
  // A relative base of "." holds every relative target except those climbing out through a leading
  // "..".
  if (base == ".") return target != ".." && target.compare(0, 3, "../") != 0 && target[0] != '/';
  if (base == "/") return target[0] == '/';
  // The character after the prefix must be a separator, so base "out" does not hold "out2/x".
  return target.size() > base.size() && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/';
}

}  // namespace

Result<std::string> ResolveEntryTarget(const std::string& extractDir, const ZipEntry& entry) {
  std::string base = CleanPath(extractDir);
  // A rooted name such as "/etc/x" joins as "out//etc/x" and cleans to "out/etc/x". "../x" cleans
  // to "x" and is refused. An empty name resolves to the base itself, which Inside accepts.
  std::string target = CleanPath(base + "/" + PortableEntryName(entry.name));
  if (!Inside(base, target)) {
    return Error{"zip: entry \"" + entry.name + "\" would be written outside the extraction directory"};
  }
  return target;
}

bool IsDirectoryEntry(const ZipEntry& entry) {
  if (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\')) return true;
  // The high byte of versionMadeBy names the writer's host; Unix hosts keep st_mode in the top 16
  // bits of externalAttrs.
  uint8_t host = static_cast<uint8_t>(entry.versionMadeBy >> 8);
  if (host == kHostUnix || host == kHostMacOsX) return S_ISDIR(entry.externalAttrs >> 16);
  return (entry.externalAttrs & kMsDosDirectory) != 0;
}

mode_t EntryFileMode(const ZipEntry& entry) {
  uint8_t host = static_cast<uint8_t>(entry.versionMadeBy >> 8);
  if (host == kHostUnix || host == kHostMacOsX) {
    // Only the 0777 bits are kept, so any setuid, setgid or sticky bits the entry carries are
    // dropped.
    mode_t perm = (entry.externalAttrs >> 16) & 0777;
    if (perm != 0) return perm;
    return 0666;
  }
  return (entry.externalAttrs & kMsDosReadOnly) ? 0444 : 0666;
}

}  // namespace kestrune::engine
