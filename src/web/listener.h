// Accepts connections and starts an HttpSession on a strand of its own for
// each. It does nothing else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/http_session.h"

namespace kestrune::web {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds ":" + port. Errors read "listen tcp :<port>: <reason>".
  static Result<std::shared_ptr<Listener>> Open(boost::asio::io_context& ioc, const std::string& port,
                                                const Router& router, Workers& workers, const HttpLimits& limits);

  void Run();

 private:
  Listener(boost::asio::io_context& ioc, const Router& router, Workers& workers, const HttpLimits& limits);
  void accept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  const Router& router_;
  Workers& workers_;
  const HttpLimits& limits_;
};

// The port number a port text names: digits, a service name, or "" for any
// free port.
Result<unsigned short> ResolvePort(const std::string& port);

}  // namespace kestrune::web
