/*
 * Extracts ZIP entries into a directory using a pool of worker threads. ExtractEntries reads
 * entries one at a time on the calling thread, resolves each target, creates directories itself
 * and hands file entries to Extraction as numbered jobs. The workers write these jobs through
 * ZipReader::Extract. All shared state sits under one mutex and one condition variable. The error
 * kept is the one with the lowest sequence number, and queued jobs numbered after it are skipped.
 */
#include "engine/entry_extractor.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/extract_path.h"
#include "engine/os_file.h"

namespace kestrune::engine {
namespace {

struct FileJob {
  uint64_t seq;
  ZipEntry entry;
  std::string target;
};

class Extraction {
 public:
  // Setting maxQueued_ to twice the thread count bounds the number of jobs held in memory; Submit
  // blocks the reader when that limit is reached.
  Extraction(ZipReader& zip, unsigned threads) : zip_(zip), maxQueued_(2 * threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  ~Extraction() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Returns false once an earlier entry has failed.
  bool Submit(FileJob job) {
    std::unique_lock lk(mu_);
    // A second entry for the same target waits for the first, as it would
    // in a one-by-one extraction.
    cv_.wait(lk, [&] { return failed_ || (queue_.size() < maxQueued_ && !busy_.count(job.target)); });
    // A submitter blocked on a full queue is released by failed_ and returns false, which ends the
    // read loop.
    if (failed_) return false;
    busy_.insert(job.target);
    queue_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }

  void Fail(uint64_t seq, Error error) {
    std::lock_guard lk(mu_);
    RecordLocked(seq, std::move(error));
  }

  // Waits for every started job and returns the earliest error.
  Status Finish() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && busy_.empty(); });
    if (error_) return error_->second;
    return Ok();
  }

 private:
  void RecordLocked(uint64_t seq, Error error) {
    // If job 7 fails after job 4 has already failed, error 4 is kept. If job 4 fails after job 7,
    // error 4 replaces error 7.
    if (!error_ || seq < error_->first) error_ = {seq, std::move(error)};
    failed_ = true;
    cv_.notify_all();
  }

  void Work() {
    for (;;) {
      FileJob job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
        // The queue can only be empty here when closing_ is set, so jobs still queued at shutdown
        // are drained first.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        // Entries behind a failed one are not started.
        if (error_ && job.seq > error_->first) {
          busy_.erase(job.target);
          cv_.notify_all();
          continue;
        }
      }
      // The file is written outside the lock so that workers run in parallel. busy_ still holds
      // the target, which keeps another job for the same target from starting.
      Status st = WriteFile(job);
      std::lock_guard lk(mu_);
      if (!st.ok()) RecordLocked(job.seq, st.error());
      busy_.erase(job.target);
      cv_.notify_all();
    }
  }

  Status WriteFile(const FileJob& job) {
    // O_NOFOLLOW refuses to open a target that is itself a symbolic link, and O_TRUNC empties any
    // file left from an earlier extraction.
    int fd = ::open(job.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    EntryFileMode(job.entry));
    if (fd < 0) return OsError("open", job.target, errno);
    UniqueFd file(fd);
    FdSink sink(fd, job.target);
    Status st = zip_.Extract(job.entry, sink);
    if (!st.ok()) return st;
    // The result of close is checked because a write failure can be reported only at close.
    if (int err = file.Close(); err != 0) return OsError("close", job.target, err);
    return Ok();
  }

  ZipReader& zip_;
  size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FileJob> queue_;
  std::set<std::string> busy_;  // targets queued or being written
  std::optional<std::pair<uint64_t, Error>> error_;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

Status ExtractEntries(ZipReader& zip, const std::string& dir, unsigned threads) {
  // A thread count of 0 means one per core. hardware_concurrency may return 0, hence the max with
  // 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  Extraction run(zip, threads);
  for (uint64_t seq = 0;; ++seq) {
    auto next = zip.Next();
    if (!next.ok()) {
      // A read error takes the sequence number the next entry would have had, so it ranks after
      // every job already submitted.
      run.Fail(seq, next.error());
      break;
    }
    if (!next->has_value()) break;
    ZipEntry& entry = **next;
    auto target = ResolveEntryTarget(dir, entry);
    if (!target.ok()) {
      run.Fail(seq, target.error());
      break;
    }
    if (IsDirectoryEntry(entry)) {
      // Directory entries are created inline rather than queued, so they exist before any later
      // file inside them is written. MakeDirs(DirName) covers files whose directory entry is
      // absent.
      MakeDirs(*target, 0755);
      continue;
    }
    MakeDirs(DirName(*target), 0755);
    if (!run.Submit(FileJob{seq, std::move(entry), std::move(*target)})) break;
  }
  // Finish is reached on every path, including after a failure, so no worker is still writing when
  // the result is returned.
  return run.Finish();
}

}  // namespace kestrune::engine
