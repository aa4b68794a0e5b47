/*
 * Implements the sealed-stream framing with OpenSSL's EVP AES-256-GCM. GcmSealer and GcmOpener
 * each wrap one cipher context; both share NewCtx and the chunked Update. SealingWriter sits on
 * top of GcmSealer and is a ByteSink: Start must run first and emits the nonce, Write seals into a
 * 1 MiB buffer and passes full buffers on, and Close flushes and appends the tag. OpenSealedStream
 * runs the reverse path through GcmOpener, reading nonce, ciphertext and tag from a ByteSource.
 */
#include "engine/gcm_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace kestrune::engine {
namespace {

constexpr size_t kBlock = 1 << 20;  // ciphertext buffered per write downstream

Error OpenSslError(const char* what) {
  // Only the earliest queued OpenSSL error is reported; the rest of the queue is cleared so a
  // later call does not pick up stale codes.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error{std::string(what) + ": " + buf};
}

Result<CipherCtxPtr> NewCtx(bool encrypt, const ArchiveKey& key, const Nonce& nonce) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("cipher setup");
  EVP_CIPHER_CTX* c = ctx.get();
  // Initialisation takes three steps because the IV length has to be set after the cipher is
  // chosen and before the key and nonce are loaded.
  if (EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return OpenSslError("cipher setup");
  }
  return ctx;
}

// GCM is a stream mode: OpenSSL turns every input byte into one output byte
// at once. The length argument is an int, so long inputs go in pieces.
bool Update(EVP_CIPHER_CTX* c, const char* in, char* out, size_t n) {
  while (n > 0) {
    // INT_MAX / 2 keeps each piece well inside the int length parameter; a mismatch between outLen
    // and piece is treated as failure because GCM produces one byte of output per byte of input.
    int piece = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    int outLen = 0;
    if (EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out), &outLen,
                         reinterpret_cast<const unsigned char*>(in), piece) != 1 ||
        outLen != piece) {
      return false;
    }
    in += piece;
    out += piece;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

}  // namespace

void CipherCtxDeleter::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

Error TooLargeError(uint64_t limit) {
  return Error{"archive too large: AES-GCM seals at most " + std::to_string(limit) + " bytes under one nonce"};
}

ArchiveKey DeriveArchiveKey(std::string_view encryptionKey) {
  ArchiveKey key{};
  unsigned int len = 0;
  // The key is the SHA-256 digest of the configured key string, which gives exactly the 32 bytes
  // AES-256 needs.
  EVP_Digest(encryptionKey.data(), encryptionKey.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

Result<Nonce> FreshNonce() {
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return OpenSslError("random source");
  return nonce;
}

Result<GcmSealer> GcmSealer::Start(const ArchiveKey& key, const Nonce& nonce, uint64_t limit) {
  auto ctx = NewCtx(true, key, nonce);
  if (!ctx.ok()) return ctx.error();
  return GcmSealer(std::move(*ctx), limit);
}

Status GcmSealer::Seal(const char* in, char* out, size_t n) {
  // Comparing against limit_ - sealed_ rather than sealed_ + n cannot overflow, because sealed_
  // never exceeds limit_.
  if (n > limit_ - sealed_) return TooLargeError(limit_);
  if (!Update(ctx_.get(), in, out, n)) return OpenSslError("encrypt");
  sealed_ += n;
  return Ok();
}

Result<Tag> GcmSealer::Finish() {
  // For GCM the final call writes no bytes; dummy only gives OpenSSL a valid output pointer.
  unsigned char dummy[16];
  int outLen = 0;
  Tag tag{};
  if (EVP_EncryptFinal_ex(ctx_.get(), dummy, &outLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return OpenSslError("encrypt");
  }
  return tag;
}

Result<GcmOpener> GcmOpener::Start(const ArchiveKey& key, const Nonce& nonce) {
  auto ctx = NewCtx(false, key, nonce);
  if (!ctx.ok()) return ctx.error();
  return GcmOpener(std::move(*ctx));
}

Status GcmOpener::Open(const char* in, char* out, size_t n) {
  // A failure here is reported as an authentication failure, the same error a wrong tag gives in
  // Finish.
  if (!Update(ctx_.get(), in, out, n)) return Error{kErrAuthFailed};
  return Ok();
}

Status GcmOpener::Finish(const Tag& tag) {
  // A copy is taken because the SET_TAG control takes a non-const pointer; the tag must be set
  // before DecryptFinal, which is where it is compared.
  Tag copy = tag;
  unsigned char dummy[16];
  int outLen = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx_.get(), dummy, &outLen) != 1) {
    ERR_clear_error();
    return Error{kErrAuthFailed};
  }
  return Ok();
}

SealingWriter::SealingWriter(GcmSealer sealer, ByteSink& out, uint64_t limit)
    : sealer_(std::move(sealer)), out_(out), limit_(limit), buf_(new char[kBlock]) {}

Result<std::unique_ptr<SealingWriter>> SealingWriter::Start(std::string_view encryptionKey, ByteSink& out,
                                                            uint64_t limit) {
  auto nonce = FreshNonce();
  if (!nonce.ok()) return nonce.error();
  auto sealer = GcmSealer::Start(DeriveArchiveKey(encryptionKey), *nonce, limit);
  if (!sealer.ok()) return sealer.error();
  // The nonce goes out before any ciphertext. If writing it fails, no writer is returned.
  Status st = out.Write(std::string_view(reinterpret_cast<const char*>(nonce->data()), nonce->size()));
  if (!st.ok()) return st.error();
  return std::unique_ptr<SealingWriter>(new SealingWriter(std::move(*sealer), out, limit));
}

Status SealingWriter::Write(std::string_view plain) {
  if (!status_.ok()) return status_;
  // Refuse before anything of this write is sealed or passed on.
  if (plain.size() > limit_ - plainBytes_) {
    return status_ = TooLargeError(limit_);
  }
  while (!plain.empty()) {
    // Fills the buffer up to kBlock. For example, with 10 bytes free a 30-byte write seals 10,
    // flushes, then seals the remaining 20 into the emptied buffer.
    size_t n = std::min(plain.size(), kBlock - used_);
    status_ = sealer_.Seal(plain.data(), buf_.get() + used_, n);
    if (!status_.ok()) return status_;
    used_ += n;
    plainBytes_ += n;
    plain.remove_prefix(n);
    if (used_ == kBlock) {
      status_ = Flush();
      if (!status_.ok()) return status_;
    }
  }
  return Ok();
}

Status SealingWriter::Flush() {
  if (used_ == 0) return Ok();
  Status st = out_.Write(std::string_view(buf_.get(), used_));
  // used_ is cleared even when the write failed; the caller records the failure in status_, so the
  // buffer is not written again.
  used_ = 0;
  return st;
}

Status SealingWriter::Close() {
  if (!status_.ok()) return status_;
  status_ = Flush();
  if (!status_.ok()) return status_;
  // The tag covers every byte sealed so far, so it is taken only after the last buffer has gone
  // out.
  auto tag = sealer_.Finish();
  if (!tag.ok()) return status_ = tag.error();
  status_ = out_.Write(std::string_view(reinterpret_cast<const char*>(tag->data()), tag->size()));
  return status_;
}

Status OpenSealedStream(std::string_view encryptionKey, ByteSource& in, uint64_t sealedSize, ByteSink& out) {
  if (sealedSize < kNonceSize) return Error{kErrCiphertextTooShort};
  Nonce nonce{};
  Status st = in.ReadExact(reinterpret_cast<char*>(nonce.data()), nonce.size());
  if (!st.ok()) return st;
  // The nonce is read before the 28-byte minimum is checked; a frame with nonce but no room for a
  // tag counts as an authentication failure.
  if (sealedSize < kNonceSize + kTagSize) return Error{kErrAuthFailed};
  auto opener = GcmOpener::Start(DeriveArchiveKey(encryptionKey), nonce);
  if (!opener.ok()) return opener.error();

  // With the smallest valid frame, sealedSize 28, remaining is 0: the loop is skipped and only the
  // tag is read and checked.
  uint64_t remaining = sealedSize - kNonceSize - kTagSize;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(std::min<uint64_t>(remaining, kBlock)) + 1]);
  while (remaining > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kBlock));
    if (!(st = in.ReadExact(buf.get(), n)).ok()) return st;
    // Decrypts in place; Update allows the output to overlap the input exactly.
    if (!(st = opener->Open(buf.get(), buf.get(), n)).ok()) return st;
    if (!(st = out.Write(std::string_view(buf.get(), n))).ok()) return st;
    remaining -= n;
  }
  Tag tag{};
  if (!(st = in.ReadExact(reinterpret_cast<char*>(tag.data()), tag.size())).ok()) return st;
  return opener->Finish(tag);
}

}  // namespace kestrune::engine
