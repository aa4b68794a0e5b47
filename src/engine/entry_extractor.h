// Writes the entries of an opened ZIP archive below an extraction directory.
#pragma once

#include <string>

#include "core/result.h"
#include "engine/zip_reader.h"

namespace kestrune::engine {

// Goes through the entries in central directory order: refuses an entry that
// would land outside `dir` (entries before it stay written), creates
// directories (0755), and hands files to worker threads that create, fill and
// close each target at once. Returns the error of the earliest entry that
// failed; entries after it are not started.
Status ExtractEntries(ZipReader& zip, const std::string& dir, unsigned threads = 0);

}  // namespace kestrune::engine
