// The two whole-buffer cipher operations, on top of the streaming ones so that
// both directions share one implementation of the framing.
#include "engine/archive.h"
#include "engine/gcm_stream.h"

namespace kestrune::engine {

Result<std::string> encryptData(std::string_view encryptionKey, std::string_view plain) {
  StringSink sink;
  sink.bytes().reserve(plain.size() + kNonceSize + kTagSize);
  auto writer = SealingWriter::Start(encryptionKey, sink);
  if (!writer.ok()) return writer.error();
  Status st = (*writer)->Write(plain);
  if (st.ok()) st = (*writer)->Close();
  if (!st.ok()) return st.error();
  return std::move(sink.bytes());
}

Result<std::string> decryptData(std::string_view encryptionKey, std::string_view sealed) {
  StringSource source(sealed);
  StringSink sink;
  if (sealed.size() > kNonceSize + kTagSize) sink.bytes().reserve(sealed.size() - kNonceSize - kTagSize);
  Status st = OpenSealedStream(encryptionKey, source, sealed.size(), sink);
  if (!st.ok()) return st.error();
  return std::move(sink.bytes());
}

}  // namespace kestrune::engine
