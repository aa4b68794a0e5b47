// Where an archive entry lands on unpacking, and with which permissions.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/zip_reader.h"

namespace kestrune::engine {

// Lexical clean of a "/"-separated path: "." elements and doubled separators
// removed, ".." resolved against the element before it; "" gives ".".
std::string CleanPath(std::string_view path);

// The entry name with every backslash read as a separator: archives written
// on Windows use backslashes between a file's components.
std::string PortableEntryName(std::string_view name);

// The cleaned join of the extraction directory and the entry name. An entry
// that would land outside the directory is refused with an error naming it.
Result<std::string> ResolveEntryTarget(const std::string& extractDir, const ZipEntry& entry);

// Entries whose name ends in "/" (either separator), and entries that their
// writer marked as directories, unpack as directories.
bool IsDirectoryEntry(const ZipEntry& entry);

// Permission bits for a file created from the entry, before umask: the
// entry's Unix permissions when its writer recorded them, otherwise 0666
// (0444 when marked read-only).
mode_t EntryFileMode(const ZipEntry& entry);

}  // namespace kestrune::engine
