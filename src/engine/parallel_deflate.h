// Deflate on every core, with output in order.
//
// Each file is cut into chunks (1 MiB unless asked otherwise). Every chunk is
// compressed on its own as raw Deflate at the given level, primed with the
// 32 KiB that precede it as a preset dictionary, and ended with a sync flush
// (the file's last chunk with a final block instead). The chunks of one file
// therefore concatenate into one standard Deflate stream that compresses
// almost as well as a single pass, and the file's CRC-32 is the chunks' CRCs
// combined. Worker threads read and compress; the caller takes the pieces in
// file and chunk order. At most a fixed number of chunks are in flight, so
// memory stays bounded whatever the file sizes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "engine/os_file.h"

namespace kestrune::engine {

struct DeflateInput {
  std::string path;
  uint64_t size = 0;  // the size to read; a file found shorter or longer is an error
};

struct DeflateOptions {
  unsigned threads = 0;  // 0: one per core
  size_t chunkSize = 1 << 20;
  int level = 5;
};

struct DeflatedPiece {
  size_t file = 0;  // index into the inputs
  bool first = false;
  bool last = false;
  std::string data;  // raw Deflate bytes
  uint32_t crc = 0;  // CRC-32 of this chunk's input
  uint64_t rawSize = 0;
};

class ParallelDeflater {
 public:
  // `files` must outlive the deflater. Files are opened in order as their
  // first chunk is scheduled.
  ParallelDeflater(const std::vector<DeflateInput>& files, DeflateOptions opts = {});
  ~ParallelDeflater();
  ParallelDeflater(const ParallelDeflater&) = delete;
  ParallelDeflater& operator=(const ParallelDeflater&) = delete;

  // The next piece in order. Call only while pieces remain (every file has
  // at least one piece; the last one has `last` set). After an error, every
  // call returns it.
  Result<DeflatedPiece> Next();

 private:
  struct Source {
    UniqueFd fd;
    std::string path;
  };
  struct Job {
    uint64_t seq;
    size_t file;
    std::shared_ptr<Source> source;
    uint64_t offset;
    size_t length;
    bool last;
  };

  void Schedule();  // with mu_ held
  void Work();

  const std::vector<DeflateInput>& files_;
  DeflateOptions opts_;
  size_t window_;

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<Job> queue_;
  std::vector<std::optional<Result<DeflatedPiece>>> slots_;  // by seq % window_
  bool stopping_ = false;

  // Scheduling position (touched only by the caller's thread, under mu_).
  uint64_t scheduled_ = 0;
  uint64_t taken_ = 0;
  size_t nextFile_ = 0;
  uint64_t nextOffset_ = 0;
  std::shared_ptr<Source> current_;
  bool scheduleFailed_ = false;
  std::optional<Error> error_;

  std::vector<std::thread> workers_;
};

}  // namespace kestrune::engine
