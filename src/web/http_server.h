// The HTTP server: a listener on every interface and a small pool of I/O
// threads. The listener only accepts; each connection gets a strand of its
// own and an HttpSession. Idle connections cost no thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "core/result.h"
#include "web/http_session.h"
#include "web/router.h"
#include "web/workers.h"

namespace kestrune::web {

class HttpServer {
 public:
  HttpServer(const Router& router, Workers& workers, HttpLimits limits = {});

  // Listens on ":" + port (every interface; IPv6 and IPv4 where the host has
  // both) and serves on the I/O threads, the calling thread being one of them.
  // Returns only with an error, e.g. "listen tcp :80: bind: Permission denied".
  Status ListenAndServe(const std::string& port);

 private:
  const Router& router_;
  Workers& workers_;
  const HttpLimits limits_;
  boost::asio::io_context ioc_;
};

// Number of I/O threads: the cores, at least 2 and at most 4.
unsigned IoThreadCount();

}  // namespace kestrune::web
