#include "web/ws_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json_body.h"
#include "core/process_log.h"
#include "web/live_feed.h"

namespace kestrune::web {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

// Client messages are read and thrown away; none needs to be large.
constexpr size_t kReadMessageMax = 1024 * 1024;

}  // namespace

// A message fits when it decodes as an event record: "data" may hold any
// value, so only the three text members are checked.
bool FitsMessage(std::string_view content) {
  std::string type, message, level;
  return json::DecodeRecord(content, {{"type", &type}, {"message", &message}, {"level", &level}}).ok();
}

WsSession::WsSession(beast::tcp_stream stream, LiveFeed& feed, std::function<void()> onOpen)
    : ws_(FeedTransport(std::move(stream))), writeTimer_(ws_.get_executor()), feed_(feed), onOpen_(std::move(onOpen)) {}

void WsSession::Accept(const Request& req) {
  // No idle time-out and no pings of our own; the handshake time-out also
  // bounds the closing handshake, so a peer can't hold a closing socket.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(kReadMessageMax);

  // The request was checked by CheckUpgrade with rules of our own (token
  // lists over all header lines, HTTP/1.0 allowed, Host optional); the
  // library answers from this canonical form of it.
  http::request<http::empty_body> handshake{http::verb::get, req.target(), 11};
  const auto host = req.find(http::field::host);
  handshake.set(http::field::host, host != req.end() ? host->value() : "localhost");
  handshake.set(http::field::connection, "upgrade");
  handshake.set(http::field::upgrade, "websocket");
  handshake.set(http::field::sec_websocket_key, req[http::field::sec_websocket_key]);
  handshake.set(http::field::sec_websocket_version, "13");

  ws_.async_accept(handshake, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
}

void WsSession::onAccept(beast::error_code ec) {
  if (ec) {
    LogLine("WebSocket upgrade failed: " + ec.message());
    closeTransport();
    return;
  }
  open_ = true;
  feed_.Add(shared_from_this());
  if (onOpen_) onOpen_();
  readNext();
}

void WsSession::readNext() {
  ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->onRead(ec, n); });
}

void WsSession::onRead(beast::error_code ec, size_t) {
  if (ec) {
    finish();
    return;
  }
  const std::string content = beast::buffers_to_string(readBuffer_.data());
  readBuffer_.consume(readBuffer_.size());
  if (!FitsMessage(content)) {
    finish();
    return;
  }
  readNext();
}

void WsSession::finish() {
  if (!open_) return;
  open_ = false;
  feed_.Remove(this);
  closeTransport();
}

void WsSession::closeTransport() {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  if (!socket.is_open()) return;
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void WsSession::Deliver(std::shared_ptr<const std::string> payload, std::function<void(bool)> done) {
  net::post(ws_.get_executor(), [self = shared_from_this(), payload = std::move(payload),
                                 done = std::move(done)]() mutable {
    if (!self->open_ || self->writing_) {
      done(false);
      return;
    }
    self->writing_ = true;
    const uint64_t seq = ++self->writeSeq_;
    self->writeTimer_.expires_after(kWriteBound);
    self->writeTimer_.async_wait([self, seq](beast::error_code ec) {
      if (!ec && self->writing_ && self->writeSeq_ == seq) self->closeTransport();
    });
    self->ws_.text(true);
    const auto buffer = net::buffer(*payload);
    self->ws_.async_write(buffer, [self, payload = std::move(payload), done = std::move(done)](
                                      beast::error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      if (ec) self->closeTransport();
      done(!ec);
    });
  });
}

void WsSession::Close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->closeTransport(); });
}

}  // namespace kestrune::web
