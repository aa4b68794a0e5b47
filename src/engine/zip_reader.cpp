/*
 * Reads a ZIP archive by positioned reads on an open descriptor. Open finds the end record, and
 * the ZIP64 end record when its locator sits just before it, to learn the central directory's
 * offset, size and entry count. Next walks the directory one record at a time through a refillable
 * buffer, and Extract streams one entry's stored or raw-deflated data into a ByteSink, with
 * CheckedOutput enforcing the declared size and CRC-32.
 */
#include "engine/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/os_file.h"
#include "engine/zip_format.h"

namespace kestrune::engine {

using namespace zipfmt;

namespace {

constexpr size_t kInBlock = 256 * 1024;
constexpr size_t kOutBlock = 1 << 20;

// Lets every return path of Extract release inflate's state and the struct.
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};
using InflateStream = std::unique_ptr<z_stream, InflateEnd>;

// Counts and checks what passes to the destination.
class CheckedOutput {
 public:
  CheckedOutput(ByteSink& out, uint64_t expected) : out_(out), expected_(expected) {}
  Status Write(const char* p, size_t n) {
    // Compared as a remainder so written_ + n can't overflow; excess output counts as a malformed
    // archive.
    if (n > expected_ - written_) return Error{kErrNotZip};
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const unsigned char*>(p), n));
    written_ += n;
    return out_.Write(std::string_view(p, n));
  }
  Status Finish(uint32_t wantCrc) const {
    if (written_ != expected_) return Error{"unexpected EOF"};
    if (crc_ != wantCrc) return Error{kErrChecksum};
    return Ok();
  }

 private:
  ByteSink& out_;
  uint64_t expected_;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

Result<ZipReader> ZipReader::Open(int fd, std::string path, uint64_t size) {
  ZipReader r(fd, std::move(path), size);
  Status st = r.FindEnd();
  if (!st.ok()) return st.error();
  // cdPos_ is the archive offset of buf_'s first byte, so Next starts reading at the directory.
  r.cdPos_ = r.cdOffset_;
  return r;
}

Status ZipReader::FindEnd() {
  if (size_ < kEndSize) return Error{kErrNotZip};
  // The end record is 22 bytes plus a comment of at most 65,535, so it lies in that many final
  // bytes; a 100-byte file is read whole.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size_, kEndSize + 0xFFFF));
  uint64_t tailStart = size_ - tailLen;
  std::string tail(tailLen, '\0');
  auto got = ReadAt(fd_, path_, tail.data(), tailLen, tailStart);
  if (!got.ok()) return got.error();
  if (*got != tailLen) return Error{kErrNotZip};

  // The last end record whose comment fits in the file.
  size_t pos = tailLen - kEndSize + 1;
  const char* t = tail.data();
  // Scanning backwards, the signature nearest the end whose stated comment length still fits
  // inside the tail is taken.
  for (;;) {
    if (pos == 0) return Error{kErrNotZip};
    --pos;
    if (Get32(t + pos) == kEndSig && pos + kEndSize + Get16(t + pos + 20) <= tailLen) break;
  }
  uint64_t endOffset = tailStart + pos;
  entries_ = Get16(t + pos + 10);
  cdSize_ = Get32(t + pos + 12);
  cdOffset_ = Get32(t + pos + 16);

  // The ZIP64 locator, when present, sits just before the end record; its 64-bit values replace
  // the narrower ones.
  if (endOffset >= kEnd64LocatorSize) {
    char loc[kEnd64LocatorSize];
    auto n = ReadAt(fd_, path_, loc, sizeof loc, endOffset - kEnd64LocatorSize);
    if (!n.ok()) return n.error();
    if (*n == sizeof loc && Get32(loc) == kEnd64LocatorSig) {
      uint64_t end64 = Get64(loc + 8);
      char rec[kEnd64Size];
      if (end64 > size_ || size_ - end64 < kEnd64Size) return Error{kErrNotZip};
      auto m = ReadAt(fd_, path_, rec, sizeof rec, end64);
      if (!m.ok()) return m.error();
      if (*m != sizeof rec || Get32(rec) != kEnd64Sig) return Error{kErrNotZip};
      entries_ = Get64(rec + 32);
      cdSize_ = Get64(rec + 40);
      cdOffset_ = Get64(rec + 48);
    }
  }
  // The directory must lie wholly before the end record; written with subtraction so offset plus
  // size can't wrap.
  if (cdOffset_ > endOffset || cdSize_ > endOffset - cdOffset_) return Error{kErrNotZip};
  // Each central record takes at least 46 bytes.
  if (entries_ > cdSize_ / kCentralHeaderSize) return Error{kErrNotZip};
  return Ok();
}

Status ZipReader::Fill(size_t n) {
  // Consumed bytes are dropped first and cdPos_ advances by the same amount, so cdPos_ +
  // buf_.size() stays the next archive offset to read.
  if (buf_.size() - bufPos_ >= n) return Ok();
  uint64_t have = cdPos_ + buf_.size();
  uint64_t end = cdOffset_ + cdSize_;
  buf_.erase(0, bufPos_);
  cdPos_ += bufPos_;
  bufPos_ = 0;
  // E.g. 10 bytes buffered and n 46 asks for 65,536 bytes, cut to what remains of the directory.
  size_t want = std::max<size_t>(n - buf_.size(), 64 * 1024);
  want = static_cast<size_t>(std::min<uint64_t>(want, end - have));
  if (buf_.size() + want < n) return Error{kErrNotZip};
  size_t old = buf_.size();
  buf_.resize(old + want);
  auto got = ReadAt(fd_, path_, buf_.data() + old, want, have);
  if (!got.ok()) return got.error();
  if (*got != want) return Error{kErrNotZip};
  return Ok();
}

Result<std::optional<ZipEntry>> ZipReader::Next() {
  if (read_ == entries_) return std::optional<ZipEntry>();
  Status st = Fill(kCentralHeaderSize);
  if (!st.ok()) return st.error();
  const char* h = buf_.data() + bufPos_;
  if (Get32(h) != kCentralHeaderSig) return Error{kErrNotZip};
  ZipEntry e;
  e.versionMadeBy = Get16(h + 4);
  e.flags = Get16(h + 8);
  e.method = Get16(h + 10);
  e.crc32 = Get32(h + 16);
  e.compressedSize = Get32(h + 20);
  e.uncompressedSize = Get32(h + 24);
  size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
  e.externalAttrs = Get32(h + 38);
  e.localHeaderOffset = Get32(h + 42);
  size_t total = kCentralHeaderSize + nameLen + extraLen + commentLen;
  if (!(st = Fill(total)).ok()) return st.error();
  // Fill may have moved or reallocated buf_, so h is fetched again.
  h = buf_.data() + bufPos_;
  e.name.assign(h + kCentralHeaderSize, nameLen);

  const char* x = h + kCentralHeaderSize + nameLen;
  const char* xEnd = x + extraLen;
  while (xEnd - x >= 4) {
    uint16_t id = Get16(x), len = Get16(x + 2);
    const char* body = x + 4;
    if (static_cast<size_t>(xEnd - body) < len) return Error{kErrNotZip};
    if (id == kZip64ExtraId) {
      const char* f = body;
      // A 64-bit value is present only for a field whose 32-bit value is 0xFFFFFFFF, in the order
      // uncompressed size, compressed size, local header offset, each taking the next 8 bytes.
      auto take = [&](uint64_t& field) -> bool {
        if (field != 0xFFFFFFFF) return true;
        if (body + len - f < 8) return false;
        field = Get64(f);
        f += 8;
        return true;
      };
      if (!take(e.uncompressedSize) || !take(e.compressedSize) || !take(e.localHeaderOffset)) {
        return Error{kErrNotZip};
      }
    }
    x = body + len;
  }
  // The cursor advances only after the whole record parsed, so an error leaves it at this record.
  bufPos_ += total;
  ++read_;
  return std::optional<ZipEntry>(std::move(e));
}

Status ZipReader::Extract(const ZipEntry& e, ByteSink& out) const {
  char lh[kLocalHeaderSize];
  auto got = ReadAt(fd_, path_, lh, sizeof lh, e.localHeaderOffset);
  if (!got.ok()) return got.error();
  if (*got != sizeof lh || Get32(lh) != kLocalHeaderSig) return Error{kErrNotZip};
  // The local header's own name and extra lengths, at offsets 26 and 28, decide where the data
  // starts.
  uint64_t data = e.localHeaderOffset + kLocalHeaderSize + Get16(lh + 26) + Get16(lh + 28);
  if (data > size_ || e.compressedSize > size_ - data) return Error{kErrNotZip};
  if (e.flags & kFlagEncrypted) return Error{"zip: encrypted entries are not supported"};
  if (e.method != kMethodStored && e.method != kMethodDeflate) return Error{kErrAlgorithm};

  CheckedOutput checked(out, e.uncompressedSize);
  uint64_t remaining = e.compressedSize;
  // Sized to the compressed data, capped at 256 KiB, and at least 1 byte even for an empty entry.
  std::vector<char> in(static_cast<size_t>(std::min<uint64_t>(kInBlock, std::max<uint64_t>(remaining, 1))));
  Status st;
  if (e.method == kMethodStored) {
    while (remaining > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
      auto r = ReadAt(fd_, path_, in.data(), n, data);
      if (!r.ok()) return r.error();
      if (*r != n) return Error{"unexpected EOF"};
      if (!(st = checked.Write(in.data(), n)).ok()) return st;
      data += n;
      remaining -= n;
    }
    return checked.Finish(e.crc32);
  }

  InflateStream z(new z_stream{});
  // Window bits -15 selects raw deflate with no zlib header or trailer, the form ZIP entries
  // store.
  if (inflateInit2(z.get(), -15) != Z_OK) return Error{"inflate: cannot initialise"};
  std::unique_ptr<char[]> outBuf(new char[kOutBlock]);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z->avail_in == 0) {
      if (remaining == 0) return Error{"unexpected EOF"};
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, in.size()));
      auto r = ReadAt(fd_, path_, in.data(), n, data);
      if (!r.ok()) return r.error();
      if (*r != n) return Error{"unexpected EOF"};
      data += n;
      remaining -= n;
      z->next_in = reinterpret_cast<unsigned char*>(in.data());
      z->avail_in = static_cast<uInt>(n);
    }
    z->next_out = reinterpret_cast<unsigned char*>(outBuf.get());
    z->avail_out = kOutBlock;
    rc = inflate(z.get(), Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // No progress with all input consumed: the loop goes back to read more compressed data.
      if (rc == Z_BUF_ERROR && z->avail_in == 0) continue;
      return Error{"flate: corrupt input"};
    }
    size_t produced = kOutBlock - z->avail_out;
    if (produced > 0 && !(st = checked.Write(outBuf.get(), produced)).ok()) return st;
  }
  // Finish catches output shorter than the declared size and a CRC mismatch.
  return checked.Finish(e.crc32);
}

}  // namespace kestrune::engine
