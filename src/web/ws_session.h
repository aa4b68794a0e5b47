// One WebSocket connection of the live feed.
//
// Everything the connection does runs on its strand: the handshake answer,
// the read loop, and the writes the broadcaster posts to it. The library's
// automatic pong and close replies are made from inside the read and are
// serialized with those writes by the library, so they never interleave.
// Only the broadcaster writes, and it waits for each write before the next
// event, so one write at most is in flight.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "web/http_types.h"
#include "web/ws_transport.h"

namespace kestrune::web {

class LiveFeed;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // A write that does not finish within this bound fails: the connection is
  // closed and the client dropped.
  static constexpr std::chrono::seconds kWriteBound{10};

  // `onOpen` runs on the strand once the client is in the feed's set.
  WsSession(boost::beast::tcp_stream stream, LiveFeed& feed, std::function<void()> onOpen);

  // Answers the (already checked) handshake; on success joins the feed's
  // client set, calls onOpen and reads until the connection ends.
  void Accept(const Request& req);

  // From any thread: writes payload as one text message. `done(ok)` is
  // called once, from the strand, when the write has finished or failed
  // (a closed connection and the write bound passing included).
  void Deliver(std::shared_ptr<const std::string> payload, std::function<void(bool)> done);

  // From any thread: closes the network connection at once (no close frame).
  void Close();

 private:
  void onAccept(boost::beast::error_code ec);
  void readNext();
  void onRead(boost::beast::error_code ec, size_t bytes);
  void finish();
  void closeTransport();

  boost::beast::websocket::stream<FeedTransport> ws_;
  boost::beast::flat_buffer readBuffer_;
  boost::asio::steady_timer writeTimer_;
  LiveFeed& feed_;
  std::function<void()> onOpen_;
  bool open_ = false;       // handshake done and not yet finished
  uint64_t writeSeq_ = 0;   // tells a stale timer from the running write's
  bool writing_ = false;
};

// True when a client's message begins with one complete JSON value that fits
// a live event: null, or an object whose "type", "message" and "level" (keys
// matched ASCII case-insensitively) hold a string or null.
bool FitsMessage(std::string_view content);

}  // namespace kestrune::web
