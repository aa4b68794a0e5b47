/*
 * Keeps a sliding window of chunk jobs in flight between the caller's thread and a pool of
 * workers, all sharing mu_. Schedule runs only from Next on the caller's thread. It opens files in
 * order, cuts them into Jobs numbered by seq, and queues them for Work. Each worker reads its
 * chunk together with the up-to-32 KiB before it, compresses it, and stores the result in
 * slots_[seq % window_]. Next waits on doneCv_ for the slot at taken_, so pieces come back in seq
 * order however the workers finish.
 */
#include "engine/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>

namespace kestrune::engine {
namespace {

constexpr size_t kWindow = 32 * 1024;

struct DeflateEnd {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using DeflateStream = std::unique_ptr<z_stream, DeflateEnd>;

Result<DeflateStream> NewDeflate(int level) {
  DeflateStream z(new z_stream{});
  // A window of -15 selects raw Deflate with a 32 KiB window and no zlib header or trailer, so the
  // chunks can be concatenated.
  if (deflateInit2(z.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"deflate: cannot initialise"};
  }
  return z;
}

// Compresses in[dict, dict+len) primed with in[0, dict) into out.
Status DeflateChunk(z_stream* z, const unsigned char* in, size_t dict, size_t len, bool last, std::string& out) {
  if (deflateReset(z) != Z_OK) return Error{"deflate: reset failed"};
  if (dict > 0 && deflateSetDictionary(z, in, static_cast<uInt>(dict)) != Z_OK) {
    return Error{"deflate: dictionary refused"};
  }
  // deflateBound plus a margin is normally enough; the loop below doubles the buffer if the flush
  // needs more.
  out.resize(deflateBound(z, static_cast<uLong>(len)) + 16);
  z->next_in = const_cast<unsigned char*>(in + dict);
  z->avail_in = static_cast<uInt>(len);
  size_t produced = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (out.size() - produced < 64) out.resize(out.size() * 2);
    z->next_out = reinterpret_cast<unsigned char*>(out.data() + produced);
    z->avail_out = static_cast<uInt>(out.size() - produced);
    int rc = deflate(z, flush);
    produced = out.size() - z->avail_out;
    if (rc == Z_STREAM_ERROR) return Error{"deflate: stream error"};
    // A sync flush is complete once all input is consumed and deflate still had output room left
    // over; the last chunk instead waits for Z_STREAM_END.
    if (last ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0)) break;
  }
  out.resize(produced);
  return Ok();
}

}  // namespace

ParallelDeflater::ParallelDeflater(const std::vector<DeflateInput>& files, DeflateOptions opts)
    : files_(files), opts_(opts) {
  // The window holds 2 * threads + 2 chunks, for example 10 with 4 threads, and every slot is
  // reused by seq modulo that size.
  unsigned threads = opts_.threads ? opts_.threads : std::max(1u, std::thread::hardware_concurrency());
  // A zero chunk size would make no progress on a non-empty file, so it is raised to 1.
  opts_.chunkSize = std::max<size_t>(opts_.chunkSize, 1);
  window_ = 2 * threads + 2;
  slots_.resize(window_);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

ParallelDeflater::~ParallelDeflater() {
  {
    std::lock_guard lk(mu_);
    // Workers return as soon as stopping_ is set, even with jobs still queued; their results are
    // no longer needed.
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ParallelDeflater::Schedule() {
  // scheduled_ - taken_ < window_ ensures that a slot is never reused before the caller has taken
  // its previous result.
  while (!scheduleFailed_ && nextFile_ < files_.size() && scheduled_ - taken_ < window_) {
    const DeflateInput& in = files_[nextFile_];
    if (!current_) {
      auto fd = OpenForReading(in.path);
      if (!fd.ok()) {
        // The error takes this file's place in the order.
        slots_[scheduled_ % window_] = Result<DeflatedPiece>(fd.error());
        ++scheduled_;
        scheduleFailed_ = true;
        doneCv_.notify_all();
        return;
      }
      current_ = std::make_shared<Source>(Source{std::move(*fd), in.path});
    }
    // A zero-size file yields one job of length 0 with last set, so it still produces a piece.
    size_t length = static_cast<size_t>(std::min<uint64_t>(opts_.chunkSize, in.size - nextOffset_));
    bool last = nextOffset_ + length == in.size;
    queue_.push_back(Job{scheduled_++, nextFile_, current_, nextOffset_, length, last});
    workCv_.notify_one();
    nextOffset_ += length;
    if (last) {
      ++nextFile_;
      nextOffset_ = 0;
      current_.reset();
    }
  }
}

Result<DeflatedPiece> ParallelDeflater::Next() {
  std::unique_lock lk(mu_);
  if (error_) return *error_;
  Schedule();
  auto& slot = slots_[taken_ % window_];
  // The caller blocks only for the slot it needs next, so later chunks that finish early wait in
  // their slots.
  doneCv_.wait(lk, [&] { return slot.has_value(); });
  Result<DeflatedPiece> piece = std::move(*slot);
  slot.reset();
  ++taken_;
  if (!piece.ok()) {
    // Saving the error makes every later Next return it straight away, and scheduleFailed_ stops
    // any new jobs from being queued.
    error_ = piece.error();
    scheduleFailed_ = true;
    return piece;
  }
  Schedule();  // refill before the caller goes off to write
  return piece;
}

void ParallelDeflater::Work() {
  DeflateStream z;
  std::vector<unsigned char> in;
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      workCv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Result<DeflatedPiece> result = [&]() -> Result<DeflatedPiece> {
      // Each worker creates its deflate stream once and reuses it for every job, resetting it
      // inside DeflateChunk.
      if (!z) {
        auto made = NewDeflate(opts_.level);
        if (!made.ok()) return made.error();
        z = std::move(*made);
      }
      // The first chunk of a file has offset 0 and so no dictionary; a chunk at offset 1 MiB is
      // read from 32 KiB before it.
      size_t dict = static_cast<size_t>(std::min<uint64_t>(kWindow, job.offset));
      // One byte more on the last chunk tells a file that grew since the walk.
      size_t want = dict + job.length + (job.last ? 1 : 0);
      in.resize(want);
      auto got = ReadAt(job.source->fd.get(), job.source->path, reinterpret_cast<char*>(in.data()), want,
                        job.offset - dict);
      if (!got.ok()) return got.error();
      // Both a file that shrank (a short read) and one that grew (the extra byte on the last chunk
      // was read) produce this mismatch.
      if (*got != dict + job.length) {
        return Error{"read " + job.source->path + ": file changed size while being packed"};
      }
      DeflatedPiece p;
      p.file = job.file;
      p.first = job.offset == 0;
      p.last = job.last;
      p.rawSize = job.length;
      // The CRC covers only the chunk's own bytes, not the dictionary bytes before it.
      p.crc = static_cast<uint32_t>(crc32_z(0, in.data() + dict, job.length));
      Status st = DeflateChunk(z.get(), in.data(), dict, job.length, job.last, p.data);
      if (!st.ok()) return st.error();
      return p;
    }();
    job.source.reset();  // close the file once its last chunk is read
    {
      std::lock_guard lk(mu_);
      // The result is stored under mu_ so that Next sees the slot fill in and its wait predicate
      // turns true.
      slots_[job.seq % window_] = std::move(result);
    }
    doneCv_.notify_all();
  }
}

}  // namespace kestrune::engine
