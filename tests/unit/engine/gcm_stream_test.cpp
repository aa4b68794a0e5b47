/*
 * Checks the streaming AES-256-GCM pieces and the writer built on them. GcmSealer and GcmOpener
 * start from a key and a 96-bit IV, take data in any split through Seal or Open, and finish by
 * producing or checking the 16-byte tag. DeriveArchiveKey is checked as SHA-256 of the key string.
 * SealingWriter is checked for writing the nonce first, refusing plaintext past its limit and
 * keeping its first error.
 */
#include "engine/gcm_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::engine {
namespace {

// Decodes two hex digits at a time; an odd trailing digit is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Decodes hex into a fixed-size array; shorter input leaves the remaining bytes zero.
template <size_t N>
std::array<unsigned char, N> Arr(std::string_view hex) {
  std::string b = Unhex(hex);
  std::array<unsigned char, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Turns a tag or key array into a string so it can be compared with Unhex output.
template <size_t N>
std::string Str(const std::array<unsigned char, N>& a) {
  return std::string(a.begin(), a.end());
}

// The published GCM test vectors for AES-256 with a 96-bit IV and no AAD.
struct Vector {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
  const char* tag;
};
// One empty message, one 16-byte message and one 64-byte message, so zero, one and several blocks
// are covered.
const Vector kVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(GcmStream, SealerAndOpenerMatchPublishedVectorsWhateverThePieces) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.plain);
    std::string plain = Unhex(v.plain);
    auto sealer = GcmSealer::Start(Arr<32>(v.key), Arr<12>(v.iv));
    ASSERT_TRUE(sealer.ok());
    std::string out(plain.size(), '\0');
    // Uneven pieces: the stream must not depend on block alignment.
    size_t at = 0;
    // For the 64-byte vector the pieces are 1, 15, 31 and the remaining 17 bytes. For the 16-byte
    // vector they are 1 and 15, then two calls with n = 0. For the empty vector all four calls
    // have n = 0, so Seal must accept zero lengths.
    for (size_t piece : {size_t{1}, size_t{15}, size_t{31}, plain.size()}) {
      size_t n = std::min(piece, plain.size() - at);
      ASSERT_TRUE(sealer->Seal(plain.data() + at, out.data() + at, n).ok());
      at += n;
    }
    auto tag = sealer->Finish();
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(out, Unhex(v.cipher));
    EXPECT_EQ(Str(*tag), Unhex(v.tag));

    auto opener = GcmOpener::Start(Arr<32>(v.key), Arr<12>(v.iv));
    ASSERT_TRUE(opener.ok());
    std::string back(out.size(), '\0');
    ASSERT_TRUE(opener->Open(out.data(), back.data(), out.size()).ok());
    // Open already wrote plaintext before the tag was checked; only Finish says whether that
    // plaintext was authentic.
    EXPECT_TRUE(opener->Finish(*tag).ok());
    EXPECT_EQ(back, plain);
  }
}

TEST(GcmStream, OpenerRejectsAWrongTag) {
  const Vector& v = kVectors[2];
  std::string c = Unhex(v.cipher);
  Tag tag = Arr<16>(v.tag);
  // Only the tag is altered, so Open still succeeds and the failure appears at Finish as
  // kErrAuthFailed.
  tag[15] ^= 1;
  auto opener = GcmOpener::Start(Arr<32>(v.key), Arr<12>(v.iv));
  ASSERT_TRUE(opener.ok());
  std::string back(c.size(), '\0');
  ASSERT_TRUE(opener->Open(c.data(), back.data(), c.size()).ok());
  EXPECT_EQ(opener->Finish(tag), Status(Error{kErrAuthFailed}));
}

// DeriveArchiveKey hashes the given string with SHA-256, checked against the standard digests of
// "abc" and of empty input.
TEST(GcmStream, ArchiveKeyIsSha256OfTheKeyBytes) {
  EXPECT_EQ(Str(DeriveArchiveKey("abc")), Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Str(DeriveArchiveKey("")), Unhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// Accepts a fixed number of writes, then fails.
class FailingSink final : public ByteSink {
 public:
  // left_ is decremented on every call. Once it has reached zero, each Write returns the fixed
  // error and appends nothing. With okWrites 1, the first write passes and the second fails.
  explicit FailingSink(int okWrites) : left_(okWrites) {}
  Status Write(std::string_view b) override {
    if (left_-- <= 0) return Error{"write /backups/x: No space left on device"};
    bytes += b;
    return Ok();
  }
  std::string bytes;

 private:
  int left_;
};

// With a limit of 100, writes of 60 and 40 reach it exactly and are accepted, and one byte more
// fails. The failure comes before anything is sealed, and Close does not flush the 100 accepted
// bytes either. A single 101-byte write fails the same way.
TEST(SealingWriter, RefusesToSealPastTheLimitBeforeSealingAnyOfIt) {
  StringSink sink;
  auto w = SealingWriter::Start("key", sink, /*limit=*/100);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Write(std::string(60, 'a')).ok());
  EXPECT_TRUE((*w)->Write(std::string(40, 'b')).ok());
  Status over = (*w)->Write("c");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text.find("archive too large"), std::string::npos) << over;
  // The error sticks, and nothing past the nonce reached the sink.
  EXPECT_EQ((*w)->Close(), over);
  EXPECT_EQ(sink.bytes().size(), kNonceSize);

  StringSink sink2;
  auto w2 = SealingWriter::Start("key", sink2, 100);
  ASSERT_TRUE(w2.ok());
  EXPECT_FALSE((*w2)->Write(std::string(101, 'a')).ok());
  EXPECT_EQ(sink2.bytes().size(), kNonceSize);
}

TEST(SealingWriter, FirstDownstreamErrorSticks) {
  // The nonce is the one write the sink allows. The 10 buffered bytes only reach the sink at
  // Close, which is where the failure shows; from then on Write and Close both return that same
  // error.
  FailingSink sink(1);  // the nonce goes through, nothing after it
  auto w = SealingWriter::Start("key", sink);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->Write(std::string(10, 'x')).ok());  // buffered
  Status closed = (*w)->Close();
  EXPECT_EQ(closed, Status(Error{"write /backups/x: No space left on device"}));
  EXPECT_EQ((*w)->Write("more"), closed);
  EXPECT_EQ((*w)->Close(), closed);
}

// With no writes allowed the nonce cannot be written, so Start itself returns the sink's error.
TEST(SealingWriter, StartFailsWhenTheNonceCannotBeWritten) {
  FailingSink sink(0);
  auto w = SealingWriter::Start("key", sink);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "write /backups/x: No space left on device");
}

}  // namespace
}  // namespace kestrune::engine
