// The packer: streams a dump directory through ZIP -> sealing -> file.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/gcm_stream.h"
#include "engine/parallel_deflate.h"
#include "engine/zip_writer.h"

namespace kestrune::engine {

struct PackOptions {
  DeflateOptions deflate;
  uint64_t gcmLimit = kGcmMaxPlainBytes;  // lowered by tests
  ZipLimits zipLimits;                     // lowered by tests
};

// Writes the sealed ZIP of dumpDir to archivePath. The bytes go to a new
// file beside archivePath, which is flushed to disk and renamed into place
// only when complete; on any failure it is removed. dumpDir is not touched.
Status PackDirectory(std::string_view encryptionKey, const std::string& dumpDir, const std::string& archivePath,
                     const PackOptions& opts = {});

}  // namespace kestrune::engine
