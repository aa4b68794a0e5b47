// The unpacker: archive -> opened into an unlinked temporary file -> ZIP
// entries below the extraction directory. The ZIP is read only after the GCM
// tag has been verified, so a damaged or foreign archive creates nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/archive.h"
#include "engine/entry_extractor.h"
#include "engine/gcm_stream.h"
#include "engine/os_file.h"
#include "engine/zip_reader.h"

namespace kestrune::engine {

std::string ExtractionDirFor(const std::string& archivePath) {
  static constexpr std::string_view kSuffix = ".zip.enc";
  std::string_view p = archivePath;
  if (p.size() >= kSuffix.size() && p.substr(p.size() - kSuffix.size()) == kSuffix) {
    p.remove_suffix(kSuffix.size());
  }
  return std::string(p) + "_temp";
}

Result<std::string> decryptAndExtractBackup(std::string_view encryptionKey, const std::string& archivePath) {
  ArchiveLock lock = LockArchive(archivePath);

  auto archive = OpenForReading(archivePath);
  if (!archive.ok()) return archive.error();
  struct stat st {};
  if (::fstat(archive->get(), &st) != 0) return OsError("stat", archivePath, errno);
  uint64_t sealedSize = static_cast<uint64_t>(st.st_size);
  if (sealedSize < kNonceSize) return Error{kErrCiphertextTooShort};
  if (sealedSize < kNonceSize + kTagSize) return Error{kErrAuthFailed};

  // The plain ZIP goes to a file beside the archive that has no name from the
  // moment it exists, so it is gone on every way out, crashes included.
  std::string plainPath;
  std::string prefix = ".";
  prefix += BaseName(archivePath);
  prefix += ".plain-";
  auto plain = CreateUniqueFile(DirName(archivePath), prefix, 0600, &plainPath);
  if (!plain.ok()) return plain.error();
  ::unlink(plainPath.c_str());

  FdSource source(archive->get(), archivePath);
  FdSink sink(plain->get(), plainPath);
  Status opened = OpenSealedStream(encryptionKey, source, sealedSize, sink);
  if (!opened.ok()) return opened.error();
  archive->Close();

  auto zip = ZipReader::Open(plain->get(), plainPath, sealedSize - kNonceSize - kTagSize);
  if (!zip.ok()) return zip.error();

  std::string dir = ExtractionDirFor(archivePath);
  MakeDirs(dir, 0755);
  Status extracted = ExtractEntries(*zip, dir);
  if (!extracted.ok()) return extracted.error();
  return dir;
}

}  // namespace kestrune::engine
