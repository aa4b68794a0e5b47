// One HTTP connection: reads requests one at a time, hands each to the
// router, and writes the answer. The session only does I/O, limits and the
// hand-over of upgraded connections; handlers run on the worker threads and
// their replies are posted back to the connection's strand. The next request
// is read only after the answer has been written, so one write at most is in
// flight and nothing queues.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "web/router.h"
#include "web/workers.h"

namespace kestrune::web {

struct HttpLimits {
  // From the first byte of a request to the end of its head.
  std::chrono::seconds headRead{30};
  // For the body, once the head is in.
  std::chrono::seconds bodyRead{60};
  // Between requests on a kept-alive connection (and before the first).
  std::chrono::seconds idle{90};
  // Writing one answer.
  std::chrono::seconds write{60};
  size_t headerBytes = 64 * 1024;
  size_t bodyBytes = 1024 * 1024;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket&& socket, const Router& router, Workers& workers,
              const HttpLimits& limits);

  void Run();

 private:
  void waitForRequest();
  void onFirstBytes(boost::beast::error_code ec, size_t bytes);
  void readHead();
  void onHead(boost::beast::error_code ec, size_t bytes);
  void readBody();
  void onBody(boost::beast::error_code ec, size_t bytes);
  void route();
  void answerReadError(boost::beast::error_code ec);
  void send(Response res, std::function<void()> after, bool close);
  void onWritten(boost::beast::error_code ec, bool close, std::function<void()> after);
  void lingerAndClose();
  void drain();
  void closeNow();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  const Router& router_;
  Workers& workers_;
  const HttpLimits& limits_;
  bool head_ = false;       // the request being answered is HEAD
  bool keepAlive_ = true;   // the request being answered allows keep-alive
  unsigned version_ = 11;
};

}  // namespace kestrune::web
