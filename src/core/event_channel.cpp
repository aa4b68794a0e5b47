/*
 * Passes one event at a time through a single slot: Send waits for the slot to empty, fills it
 * with the next sequence number, then waits until Take has recorded that number in taken_.
 */
#include "core/event_channel.h"

namespace kestrune {

void EventChannel::Send(Message m) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value(); });
  slot_ = std::move(m);
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= mine; });
}

Message EventChannel::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value(); });
  Message m = std::move(*slot_);
  slot_.reset();
  taken_ = offered_;
  cv_.notify_all();
  return m;
}

}  // namespace kestrune
