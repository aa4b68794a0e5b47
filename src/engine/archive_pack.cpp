/*
 * Packs a dump directory into a sealed archive in one pass. WalkDump lists the entries,
 * ParallelDeflater compresses the files, ZipWriter frames them, SealingWriter encrypts the ZIP
 * stream, and EarlyWritebackSink writes it to a hidden temporary file beside the archive.
 * TempFileGuard is committed only after the sealer has closed, the file has been synced and
 * closed, and the rename has succeeded. Every earlier return leaves the guard to unlink the
 * partial file. compressAndEncryptBackup adds the naming rule and removes the dump directory only
 * after a successful pack.
 */
#include "engine/archive_pack.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <filesystem>

#include "engine/archive.h"
#include "engine/dump_walk.h"
#include "engine/os_file.h"

namespace kestrune::engine {
namespace {

// Removes the temporary file unless the packing reached its rename.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  // An empty path means Commit ran, so the renamed archive is left in place.
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Commit() { path_.clear(); }

 private:
  std::string path_;
};

// Passes writes to the archive file and starts their writeback to disk every
// few MiB, so that the final flush finds little left to do and the disk works
// while Deflate does.
class EarlyWritebackSink final : public ByteSink {
 public:
  EarlyWritebackSink(int fd, std::string path) : fd_(fd), file_(fd, std::move(path)) {}
  Status Write(std::string_view bytes) override {
    Status st = file_.Write(bytes);
    if (!st.ok()) return st;
    written_ += bytes.size();
#ifdef __linux__
    // With kStep at 8 MiB, once 8 MiB has been written the range [0, 8 MiB) is submitted for
    // writeback without waiting. started_ then moves to the end of what was written, so each byte
    // range is submitted once.
    if (written_ - started_ >= kStep) {
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
    return Ok();
  }

 private:
  static constexpr uint64_t kStep = 8 << 20;
  int fd_;
  FdSink file_;
  uint64_t written_ = 0;
  uint64_t started_ = 0;
};

// The deflater is given only the files, in walk order, so fileIndex counts file entries and every
// piece must belong to the current one.
Status WriteEntries(const std::vector<DumpEntry>& entries, ZipWriter& zip, const DeflateOptions& opts) {
  std::vector<DeflateInput> files;
  for (const DumpEntry& e : entries) {
    if (!e.isDir) files.push_back({e.path, e.size});
  }
  ParallelDeflater deflater(files, opts);
  size_t fileIndex = 0;
  for (const DumpEntry& e : entries) {
    Status st;
    if (e.isDir) {
      st = zip.AddDirectory(e.name);
      if (!st.ok()) return st;
      continue;
    }
    uint32_t crc = 0;
    uint64_t size = 0;
    for (;;) {
      auto piece = deflater.Next();
      if (!piece.ok()) return piece.error();
      assert(piece->file == fileIndex);
      // The local header is written only when the first compressed piece arrives, using the size
      // seen by the walk. EndFile later records the CRC and size actually read.
      if (piece->first && !(st = zip.BeginFile(e.name, e.size)).ok()) return st;
      if (!(st = zip.WriteFileData(piece->data)).ok()) return st;
      // Each piece carries the CRC of its own raw bytes. crc32_combine appends it to the running
      // CRC using the piece's raw length, which yields the CRC of the whole file as if it had been
      // computed in one pass.
      crc = static_cast<uint32_t>(crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->rawSize)));
      size += piece->rawSize;
      if (piece->last) break;
    }
    if (!(st = zip.EndFile(crc, size)).ok()) return st;
    ++fileIndex;
  }
  return zip.Finish();
}

}  // namespace

Status PackDirectory(std::string_view encryptionKey, const std::string& dumpDir, const std::string& archivePath,
                     const PackOptions& opts) {
  auto entries = WalkDump(dumpDir);
  if (!entries.ok()) return entries.error();

  std::string dir = DirName(archivePath);
  std::string tempPath;
  std::string prefix = ".";  // hidden, and never ending in ".zip.enc"
  prefix += BaseName(archivePath);
  prefix += ".tmp-";
  auto fd = CreateUniqueFile(dir, prefix, 0644, &tempPath);
  if (!fd.ok()) return fd.error();
  TempFileGuard guard(tempPath);

  EarlyWritebackSink file(fd->get(), tempPath);
  auto sealer = SealingWriter::Start(encryptionKey, file, opts.gcmLimit);
  if (!sealer.ok()) return sealer.error();
  ZipWriter zip(**sealer, opts.zipLimits);
  Status st = WriteEntries(*entries, zip, opts.deflate);
  // The sealer is closed only after Finish has written the central directory, because the tag
  // trails the ciphertext and an archive without it cannot be opened.
  if (st.ok()) st = (*sealer)->Close();
  if (!st.ok()) return st;

  // The data is synced before the rename, so the archive name never points at contents that are
  // still only in memory.
  if (::fsync(fd->get()) != 0) return OsError("sync", tempPath, errno);
  if (int err = fd->Close(); err != 0) return OsError("close", tempPath, err);
  // The temporary file sits in the archive's own directory, so the rename stays within one
  // filesystem and replaces any existing archivePath in a single step.
  if (::rename(tempPath.c_str(), archivePath.c_str()) != 0) {
    return OsError("rename", tempPath + " " + archivePath, errno);
  }
  guard.Commit();
  // Make the rename itself durable; a failure here loses nothing written.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status compressAndEncryptBackup(std::string_view encryptionKey, const std::string& dumpDir) {
  // Trailing slashes are stripped so that "/b/dump/" yields "/b/dump.zip.enc" rather than a file
  // inside the directory being packed.
  std::string dump = dumpDir;
  while (dump.size() > 1 && dump.back() == '/') dump.pop_back();
  Status st = PackDirectory(encryptionKey, dump, dump + ".zip.enc");
  if (!st.ok()) return st;
  // Removal errors are ignored: the archive already exists, so the pack counts as done.
  std::error_code ignored;
  std::filesystem::remove_all(dump, ignored);
  return Ok();
}

}  // namespace kestrune::engine
