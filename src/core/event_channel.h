// The event channel: an unbuffered queue of events. Send is a rendezvous:
// it returns only once the consumer has taken the event, so a producer's
// events reach the clients in the order it sent them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/records.h"

namespace kestrune {

class EventChannel {
 public:
  // Blocks until the consumer has taken m.
  void Send(Message m);
  // Blocks until a producer offers an event, and takes it.
  Message Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Message> slot_;
  uint64_t offered_ = 0;  // sequence number of the last event put in the slot
  uint64_t taken_ = 0;    // sequence number of the last event taken
};

}  // namespace kestrune
