/*
 * Exercises EventChannel with producer threads and the test thread as consumer. Send is expected
 * to return only once a Take has received its message, so nothing is buffered. Messages from each
 * producer must arrive in the order they were sent, even when several producers send at once.
 */
#include "core/event_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

TEST(EventChannel, SendReturnsOnlyAfterTakeAndKeepsProducerOrder) {
  EventChannel ch;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      ch.Send(LogMessage(std::to_string(i), "info"));
      sent.fetch_add(1);
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Nothing may be sent ahead of what has been taken: rendezvous, no buffer.
    EXPECT_LE(sent.load(), i);
    Message m = ch.Take();
    EXPECT_EQ(m.Text, std::to_string(i));
  }
  producer.join();
  EXPECT_EQ(sent.load(), 100);
}

TEST(EventChannel, ManyProducersLoseNothing) {
  EventChannel ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < 50; ++i) ch.Send(LogMessage(std::to_string(p * 1000 + i), "info"));
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 200; ++n) {
    const int v = std::stoi(ch.Take().Text);
    // Each value is p*1000+i, so v/1000 picks the producer and v%1000 its sequence number. Because
    // last starts at -1, producer 2's first message, 2000, passes with 0 > -1.
    EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's order is kept
    last[v / 1000] = v % 1000;
  }
  for (auto& t : producers) t.join();
  for (int l : last) EXPECT_EQ(l, 49);
}

}  // namespace
}  // namespace kestrune
