/*
 * Drives one HTTP connection through a cycle of steps on its strand: it waits for first bytes
 * under the idle bound, reads the head, may send 100 Continue, reads the body, routes, writes the
 * answer, then either waits again or lingers and closes. Each step arms the tcp_stream timeout for
 * its own phase before starting its async operation, so an expired bound shows up as an error in
 * the next callback. Every completion handler captures shared_from_this(), so the session lives as
 * long as some operation is pending. Handler calls go to the worker pool, and each reply is posted
 * back to the stream's executor before send() touches the stream.
 */
#include "web/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <exception>

#include "core/process_log.h"
#include "web/replies.h"

namespace kestrune::web {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
const std::string& httpDate() {
  // Cached per thread, so no lock is needed. The text is rebuilt only when the second changes, and
  // on the first call text.empty() forces it.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    // strftime returns the count of bytes written, which assign uses. The 29-character date fits
    // the 64-byte buffer.
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool wantsContinue(const Request& req) {
  const auto it = req.find(http::field::expect);
  // Only HTTP/1.1 and later may ask for 100 Continue, and the header value is compared
  // case-insensitively.
  return req.version() >= 11 && it != req.end() && beast::iequals(it->value(), "100-continue");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that it sees our answer rather than a reset.
constexpr std::chrono::seconds kLinger{5};

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, const Router& router, Workers& workers, const HttpLimits& limits)
    : stream_(std::move(socket)), router_(router), workers_(workers), limits_(limits) {}

void HttpSession::Run() {
  // The socket was accepted on a strand, so dispatching to its executor puts every later handler
  // of this session on that one strand.
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

// An idle connection waits for its next request's first bytes under the idle
// bound; the head bound starts with them.
void HttpSession::waitForRequest() {
  // Bytes left from the previous read, such as a pipelined request, mean the next head has already
  // begun, so the idle wait is skipped and the head bound starts at once.
  if (buffer_.size() > 0) {
    readHead();
    return;
  }
  stream_.expires_after(limits_.idle);
  // The read goes into up to 8 KiB of buffer_'s writable area, and onFirstBytes commits what
  // arrived.
  stream_.async_read_some(buffer_.prepare(8 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->onFirstBytes(ec, n);
  });
}

void HttpSession::onFirstBytes(beast::error_code ec, size_t bytes) {
  if (ec) {
    // An idle timeout or a peer close ends the connection without an answer.
    closeNow();
    return;
  }
  buffer_.commit(bytes);
  readHead();
}

void HttpSession::readHead() {
  // A parser serves one message only, so a fresh one is built per request; its limits must be set
  // before the read starts.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
  parser_->body_limit(limits_.bodyBytes);
  stream_.expires_after(limits_.headRead);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->onHead(ec, n);
  });
}

void HttpSession::onHead(beast::error_code ec, size_t) {
  if (ec) {
    answerReadError(ec);
    return;
  }
  // A parser that is done after the head means the request has no body (for example a GET without
  // Content-Length), so it is routed at once.
  if (parser_->is_done()) {
    route();
    return;
  }
  if (wantsContinue(parser_->get())) {
    // The interim answer is written under the write bound, and the body is read only after that
    // write succeeds.
    stream_.expires_after(limits_.write);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->closeNow();
                         return;
                       }
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void HttpSession::readBody() {
  stream_.expires_after(limits_.bodyRead);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->onBody(ec, n);
  });
}

void HttpSession::onBody(beast::error_code ec, size_t) {
  if (ec) {
    answerReadError(ec);
    return;
  }
  route();
}

void HttpSession::answerReadError(beast::error_code ec) {
  // No request was parsed, so these fields are set by hand: the error answer carries a body, uses
  // HTTP/1.1 and closes the connection.
  head_ = false;
  keepAlive_ = false;
  version_ = 11;
  if (ec == http::error::body_limit) {
    send(PlainError("request body too large", http::status::payload_too_large), nullptr, true);
  } else if (ec == http::error::header_limit) {
    send(PlainError("431 Request Header Fields Too Large", http::status::request_header_fields_too_large), nullptr,
         true);
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    // A request the parser refuses.
    send(PlainError("400 Bad Request", http::status::bad_request), nullptr, true);
  } else {
    // Anything else, such as a timeout, a reset, end_of_stream or partial_message, gets no answer.
    closeNow();  // the peer went away or was too slow
  }
}

void HttpSession::route() {
  // release moves the parsed request out, and reset frees the parser before readHead builds the
  // next one.
  Request req = parser_->release();
  parser_.reset();
  // send() and the posted reply read these fields, so they must be set before anything is sent for
  // this request.
  head_ = req.method() == http::verb::head;
  keepAlive_ = req.keep_alive();
  version_ = req.version();

  Router::Decision d = router_.Decide(req.method_string(), req.target());
  if (d.answer) {
    // A router answer (400, 301, 404 or 405) closes the connection only when the client did not
    // allow keep-alive.
    send(std::move(*d.answer), nullptr, !keepAlive_);
    return;
  }

  if (const auto* handler = std::get_if<Handler>(&d.route->target)) {
    // The request and params move into the task, and self keeps the session alive while the worker
    // runs the handler.
    workers_.Post([self = shared_from_this(), handler, req = std::move(req), params = std::move(d.params)] {
      Reply reply;
      try {
        reply = (*handler)(req, params);
      } catch (const std::exception& e) {
        LogLine(std::string("handler failed: ") + e.what());
        reply = Reply{PlainError("Internal Server Error", http::status::internal_server_error), nullptr};
      } catch (...) {
        LogLine("handler failed");
        reply = Reply{PlainError("Internal Server Error", http::status::internal_server_error), nullptr};
      }
      // Posting to the stream's executor makes send() run on the connection's strand, not on the
      // worker thread.
      net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->send(std::move(reply.response), std::move(reply.after), !self->keepAlive_);
      });
    });
    return;
  }

  const auto& takeover = std::get<ConnectionHandler>(d.route->target);
  if (auto refusal = takeover.check(req)) {
    send(std::move(*refusal), nullptr, !keepAlive_);
    return;
  }
  // The stream leaves with no timeout armed, so the new owner's long-lived connection is not cut
  // by the last phase bound. buffer_ goes with it, so bytes already read are kept.
  stream_.expires_never();
  takeover.take(std::move(req), std::move(stream_), std::move(buffer_));
}

void HttpSession::send(Response res, std::function<void()> after, bool close) {
  // Every answer is sent as HTTP/1.1. For a 1.0 client that keeps the connection, keep_alive(true)
  // adds nothing, so Connection: keep-alive is set explicitly.
  res.version(11);
  res.keep_alive(!close);
  if (!close && version_ == 10) res.set(http::field::connection, "keep-alive");
  res.set(http::field::date, httpDate());
  // prepare_payload sets Content-Length from the body, and a HEAD answer keeps that header.
  res.prepare_payload();
  stream_.expires_after(limits_.write);

  auto done = [self = shared_from_this(), close, after = std::move(after)](beast::error_code ec, size_t) mutable {
    self->onWritten(ec, close, std::move(after));
  };
  if (head_) {
    // Same head, Content-Length of the body included, without the body.
    auto msg = std::make_shared<http::response<http::empty_body>>(std::move(res.base()));
    http::async_write(stream_, *msg, [msg, done = std::move(done)](beast::error_code ec, size_t n) mutable {
      done(ec, n);
    });
  } else {
    // The message lives in a shared_ptr held by the completion handler, because async_write needs
    // it alive until it completes.
    auto msg = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *msg, [msg, done = std::move(done)](beast::error_code ec, size_t n) mutable {
      done(ec, n);
    });
  }
}

void HttpSession::onWritten(beast::error_code ec, bool close, std::function<void()> after) {
  // after is handed to the workers whether or not the write succeeded.
  if (after) workers_.Post(std::move(after));
  if (ec) {
    closeNow();
    return;
  }
  if (close) {
    lingerAndClose();
    return;
  }
  // For keep-alive, control loops back for the next request, and buffer_ may already hold part of
  // it.
  waitForRequest();
}

void HttpSession::lingerAndClose() {
  beast::error_code ignored;
  // The half-close ends our side while reads go on. Data still arriving is therefore drained
  // rather than triggering a reset that could discard the answer.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  stream_.expires_after(kLinger);
  drain();
}

void HttpSession::drain() {
  // prepared bytes are never committed, so each read overwrites the same area and buffer_ does not
  // grow. The loop ends on the peer's close, an error or the kLinger bound.
  stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->closeNow();
      return;
    }
    self->drain();
  });
}

void HttpSession::closeNow() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // close cancels pending operations; their handlers then run with an error and drop their
  // references to the session.
  stream_.socket().close(ignored);
}

}  // namespace kestrune::web
