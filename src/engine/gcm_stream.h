// AES-256-GCM over byte streams, with the archive framing: the 12-byte nonce
// first, the ciphertext (as long as the plain bytes), the 16-byte tag last, no
// additional authenticated data. The key is SHA-256 of the configured key.
// This file knows nothing of files or ZIP archives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/byte_sink.h"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace kestrune::engine {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// One GCM key/nonce pair covers at most 2^32 - 2 blocks of 16 bytes.
inline constexpr uint64_t kGcmMaxPlainBytes = ((uint64_t{1} << 32) - 2) * 16;

inline constexpr char kErrCiphertextTooShort[] = "ciphertext too short";
inline constexpr char kErrAuthFailed[] = "cipher: message authentication failed";

using ArchiveKey = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, kNonceSize>;
using Tag = std::array<unsigned char, kTagSize>;

ArchiveKey DeriveArchiveKey(std::string_view encryptionKey);

// Owns an EVP_CIPHER_CTX.
struct CipherCtxDeleter {
  void operator()(evp_cipher_ctx_st* c) const;
};
using CipherCtxPtr = std::unique_ptr<evp_cipher_ctx_st, CipherCtxDeleter>;

// The error of a sealing that would pass the limit.
Error TooLargeError(uint64_t limit);

// A fresh nonce from the secure random source.
Result<Nonce> FreshNonce();

// Encrypts a stream under one key and nonce. The limit is GCM's unless a
// test asks for a smaller one; a Seal that would pass it fails before any
// byte of it is encrypted.
class GcmSealer {
 public:
  static Result<GcmSealer> Start(const ArchiveKey& key, const Nonce& nonce, uint64_t limit = kGcmMaxPlainBytes);
  // Encrypts n bytes from in to out (out may equal in).
  Status Seal(const char* in, char* out, size_t n);
  Result<Tag> Finish();

 private:
  GcmSealer(CipherCtxPtr ctx, uint64_t limit) : ctx_(std::move(ctx)), limit_(limit) {}
  CipherCtxPtr ctx_;
  uint64_t limit_;
  uint64_t sealed_ = 0;
};

// Decrypts a stream; the plain bytes it gives are untrusted until Finish
// has accepted the tag.
class GcmOpener {
 public:
  static Result<GcmOpener> Start(const ArchiveKey& key, const Nonce& nonce);
  Status Open(const char* in, char* out, size_t n);
  Status Finish(const Tag& tag);

 private:
  explicit GcmOpener(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}
  CipherCtxPtr ctx_;
};

// Writes the framed, sealed form of everything written to it onto `out`:
// the nonce at Start, ciphertext in buffered blocks, the tag at Close.
// Errors stick.
class SealingWriter final : public ByteSink {
 public:
  static Result<std::unique_ptr<SealingWriter>> Start(std::string_view encryptionKey, ByteSink& out,
                                                      uint64_t limit = kGcmMaxPlainBytes);
  Status Write(std::string_view plain) override;
  Status Close();
  uint64_t plainBytes() const { return plainBytes_; }

 private:
  SealingWriter(GcmSealer sealer, ByteSink& out, uint64_t limit);
  Status Flush();

  GcmSealer sealer_;
  ByteSink& out_;
  uint64_t limit_;
  uint64_t plainBytes_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  Status status_;
};

// Reads sealedSize framed bytes from `in` and writes the plain bytes to `out`.
// `out` receives bytes before the tag is checked: a caller must not use them
// unless this returns success.
Status OpenSealedStream(std::string_view encryptionKey, ByteSource& in, uint64_t sealedSize, ByteSink& out);

}  // namespace kestrune::engine
