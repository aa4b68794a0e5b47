// Encrypted backup archives.
//
// A stored backup is one file: a 12-byte random nonce, the AES-256-GCM
// ciphertext of a standard ZIP archive of the dump directory, and the 16-byte
// GCM tag. The key is SHA-256 of the configured encryption key; nothing else
// frames the file.
//
// The work is split by stage, one file each:
//   gcm_stream        the cipher: sealing and opening byte streams (and, in
//                     archive_cipher, whole buffers). It knows nothing of
//                     files or ZIP; it writes to a ByteSink.
//   zip_writer        ZIP records (local headers, descriptors, central
//                     directory, ZIP64 where needed) onto a ByteSink.
//   dump_walk         the entries of a dump directory, in archive order.
//   parallel_deflate  Deflate on every core: files cut into chunks, each chunk
//                     primed with the 32 KiB before it, joined by sync flushes,
//                     CRCs combined, pieces handed back in order.
//   archive_pack      the packer: takes a key and a writer chain
//                     (ZIP -> sealing -> file) and streams a dump through it in
//                     one pass with bounded buffers, into a temporary file that
//                     is renamed into place only when complete.
//   archive_unpack    the unpacker: decrypts into an unlinked temporary file
//                     and reads the ZIP (zip_reader) only after the tag has
//                     been verified; entry_extractor writes the entries on
//                     every core, refusing any that would land outside the
//                     extraction directory (extract_path).
//   archive_lock      one lock per archive path, so two unpackings of the same
//                     archive never share a half-written extraction directory.
//
// Errors stick: once a writer in the chain has failed, every later call
// returns that first error and writes nothing more. Bad data is an error
// value; misuse of an interface (calls out of order) is a bug and asserts.
// OS errors read "<operation> <path>: <reason>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestrune::engine {

// Seals plain bytes: 12-byte random nonce, AES-256-GCM ciphertext, 16-byte tag;
// key = SHA-256(encryptionKey bytes).
Result<std::string> encryptData(std::string_view encryptionKey, std::string_view plain);

// Opens sealed bytes. Errors: "ciphertext too short" (fewer than 12 bytes),
// "cipher: message authentication failed" (wrong key, damaged or cut input).
Result<std::string> decryptData(std::string_view encryptionKey, std::string_view sealed);

// Packs dumpDir into dumpDir + ".zip.enc" (mode 0644 before umask) and removes
// dumpDir on success. The archive appears only complete: it is written under a
// temporary name, flushed and renamed. Errors are returned unchanged.
Status compressAndEncryptBackup(std::string_view encryptionKey, const std::string& dumpDir);

// Unpacks the archive into ExtractionDirFor(archivePath) and returns that path.
// Nothing is created (beyond a temporary file that is gone on return) unless
// the archive opens under the key and holds a ZIP archive.
Result<std::string> decryptAndExtractBackup(std::string_view encryptionKey, const std::string& archivePath);

// archivePath minus a final ".zip.enc" (only when it ends so), plus "_temp".
std::string ExtractionDirFor(const std::string& archivePath);

// A held lock on one archive path. Callers that unpack an archive (restore,
// database listing) hold it from before unpacking until they have removed the
// extraction directory. The lock is re-entrant on the thread that holds it, so
// decryptAndExtractBackup, which takes it too, may be called under it.
// Movable; released by the destructor or Release().
class ArchiveLock {
 public:
  ArchiveLock() = default;
  ArchiveLock(ArchiveLock&& other) noexcept;
  ArchiveLock& operator=(ArchiveLock&& other) noexcept;
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;
  ~ArchiveLock();

  bool owns() const { return slot_ != nullptr; }
  void Release();

  struct Slot;

 private:
  friend ArchiveLock LockArchive(const std::string& archivePath);
  explicit ArchiveLock(Slot* slot) : slot_(slot) {}
  Slot* slot_ = nullptr;
};

// Blocks until no other thread holds the lock of this archive path (paths are
// compared after making them absolute and lexically clean).
[[nodiscard]] ArchiveLock LockArchive(const std::string& archivePath);

}  // namespace kestrune::engine
