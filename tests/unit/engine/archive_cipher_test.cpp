// encryptData / decryptData: the documented framing and its failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "engine/archive.h"
#include "engine/gcm_stream.h"
#include "archive_fixture.h"

namespace kestrune::engine {
namespace {

// Opens the framing with OpenSSL directly: SHA-256 key, nonce first, tag last.
std::optional<std::string> OpenIndependently(const std::string& key, const std::string& sealed) {
  // The 32-byte AES-256 key is the SHA-256 of the key string.
  unsigned char k[32];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  // The sealed form is a 12-byte nonce, the ciphertext, then a 16-byte tag, so 28 bytes are
  // overhead.
  size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The leading 12 bytes serve as the GCM IV. The tag must be set before DecryptFinal, which is
  // where a mismatch fails.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, s) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, s + 12, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(s + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

TEST(ArchiveCipher, RoundTripsManySizesInTheDocumentedFraming) {
  // Sizes around the 16-byte AES block and around 1 MiB cover empty input, partial blocks and
  // inputs of several MiB.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1} << 20, (size_t{1} << 20) + 1,
                   (size_t{3} << 20) + 5}) {
    SCOPED_TRACE(n);
    std::string plain = testing::MixedBytes(n, static_cast<uint32_t>(n));
    auto sealed = encryptData("s3cret key", plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), n + 28);
    EXPECT_EQ(OpenIndependently("s3cret key", *sealed), plain);
    auto back = decryptData("s3cret key", *sealed);
    ASSERT_TRUE(back.ok()) << back;
    EXPECT_EQ(*back, plain);
  }
}

TEST(ArchiveCipher, EverySealingTakesAFreshNonce) {
  auto a = encryptData("k", "same bytes");
  auto b = encryptData("k", "same bytes");
  ASSERT_TRUE(a.ok() && b.ok());
  // Repeating a nonce under one key breaks GCM, so two sealings of the same bytes must already
  // differ in their first 12 bytes.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decryptData("k", *a), Result<std::string>("same bytes"));
  EXPECT_EQ(decryptData("k", *b), Result<std::string>("same bytes"));
}

TEST(ArchiveCipher, ShortInputsFailByLength) {
  auto sealed = encryptData("k", "");
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 28u);
  // Every prefix of the 28-byte sealing of empty input must fail. Under 12 bytes there is no full
  // nonce; from 12 to 27 the tag is incomplete and authentication fails.
  for (size_t n = 0; n < 28; ++n) {
    SCOPED_TRACE(n);
    auto r = decryptData("k", sealed->substr(0, n));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, n < 12 ? "ciphertext too short" : "cipher: message authentication failed");
  }
}

TEST(ArchiveCipher, WrongKeyOrAnyChangedByteFailsAuthentication) {
  std::string plain = testing::MixedBytes(5000, 3);
  auto sealed = encryptData("right", plain);
  ASSERT_TRUE(sealed.ok());
  const Result<std::string> failed(Error{"cipher: message authentication failed"});
  EXPECT_EQ(decryptData("wrong", *sealed), failed);
  EXPECT_EQ(decryptData("Right", *sealed), failed);
  EXPECT_EQ(decryptData("right ", *sealed), failed);
  // Offsets 0 and 11 hit the nonce, 12 the first ciphertext byte, size-17 the last ciphertext byte
  // and size-1 the last tag byte.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{2500}, sealed->size() - 17, sealed->size() - 1}) {
    std::string bad = *sealed;
    bad[at] ^= 0x01;
    EXPECT_EQ(decryptData("right", bad), failed) << "flipped byte " << at;
  }
  EXPECT_EQ(decryptData("right", sealed->substr(0, sealed->size() - 1)), failed);
  EXPECT_EQ(decryptData("right", *sealed + "x"), failed);
}

}  // namespace
}  // namespace kestrune::engine
