// The transport under a live-feed connection: a tcp_stream that sends the
// handshake answer without the "Server" line the WebSocket library adds to
// it, so the 101 carries only what RFC 6455 asks for (like every other answer
// of this server, which names no server). After the answer's head it passes
// everything through unchanged.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>
#include <utility>

namespace kestrune::web {

class FeedTransport {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit FeedTransport(boost::beast::tcp_stream stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        [this](auto&& h, const ConstBufferSequence& b) { initiateWrite(std::move(h), b); }, handler, buffers);
  }

  // Whole bytes of the handshake head, "Server" line dropped.
  static std::string WithoutServerLine(std::string head);

 private:
  template <class Handler, class ConstBufferSequence>
  void initiateWrite(Handler&& handler, const ConstBufferSequence& buffers) {
    if (headSent_) {
      next_.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    // The head is small and written in one piece: send it filtered, and tell
    // the caller that everything it handed over went out.
    const std::size_t total = boost::asio::buffer_size(buffers);
    std::string bytes(total, '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    if (bytes.find("\r\n\r\n") != std::string::npos) headSent_ = true;
    auto out = std::make_shared<std::string>(WithoutServerLine(std::move(bytes)));
    auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    boost::asio::async_write(
        next_, boost::asio::buffer(*out),
        boost::asio::bind_executor(ex, [out, total, h = std::forward<Handler>(handler)](
                                           boost::beast::error_code ec, std::size_t) mutable {
          std::move(h)(ec, ec ? std::size_t{0} : total);
        }));
  }

  friend void teardown(boost::beast::role_type role, FeedTransport& t, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, t.next_, ec);
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, FeedTransport& t, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, t.next_, std::forward<TeardownHandler>(handler));
  }

  boost::beast::tcp_stream next_;
  bool headSent_ = false;
};

}  // namespace kestrune::web
