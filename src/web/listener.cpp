/*
 * Opens a listening socket, dual-stack or IPv4 only, for a port given as digits, a service name or
 * empty text, and runs an accept loop on the io_context. Open resolves the port, then binds and
 * listens. Run starts the loop: each accepted socket is created on a new strand, tuned and handed
 * to a new HttpSession, and only then is the next accept started. Accept errors pause the loop on
 * a timer instead of ending it.
 */
#include "web/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "core/process_log.h"

namespace kestrune::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Dead peers of long-lived connections (the live feed) are found by TCP
// keep-alive probes after this much silence.
constexpr int kKeepAliveSeconds = 15;

void tuneSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  // Option errors are ignored, so a socket that cannot be tuned is still served. TCP_KEEPIDLE and
  // TCP_KEEPINTVL both take 15 seconds: the first probe and the gap between probes.
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  const int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Status bindAndListen(tcp::acceptor& acc, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Error{"socket: " + ec.message()};
  if (ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
  // reuse_address lets the port be bound again while old connections sit in TIME_WAIT.
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    // Closing here lets Open reopen the same acceptor for the IPv4 attempt.
    acc.close();
    return Error{"bind: " + ec.message()};
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return Error{"listen: " + ec.message()};
  }
  return Ok();
}

}  // namespace

Result<unsigned short> ResolvePort(const std::string& port) {
  // Empty text gives port 0, which lets the system choose a free port.
  if (port.empty()) return static_cast<unsigned short>(0);
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // The length check runs first, so stoul never sees more than five digits; "65536" passes it
    // and then fails the range check.
    if (port.size() > 5 || std::stoul(port) > 65535) return Error{"address " + port + ": invalid port"};
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup keeps the entry's strings in buf. A nonzero return and a null result both
  // mean the name is unknown.
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return Error{"lookup tcp/" + port + ": unknown port"};
  }
  // s_port is in network byte order, hence ntohs.
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

Listener::Listener(net::io_context& ioc, const Router& router, Workers& workers, const HttpLimits& limits)
    : ioc_(ioc), acceptor_(ioc), retry_(ioc), router_(router), workers_(workers), limits_(limits) {}

Result<std::shared_ptr<Listener>> Listener::Open(net::io_context& ioc, const std::string& port,
                                                 const Router& router, Workers& workers,
                                                 const HttpLimits& limits) {
  const std::string prefix = "listen tcp :" + port + ": ";
  const auto number = ResolvePort(port);
  if (!number) return number.error().Wrapped(prefix);

  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Listener> l(new Listener(ioc, router, workers, limits));
  // Both families on one socket where the host has IPv6; IPv4 alone else.
  Status st = bindAndListen(l->acceptor_, tcp::endpoint(tcp::v6(), *number));
  // Only errors that do not start with "bind:", that is socket or listen failures, are retried on
  // IPv4. A bind failure such as a port in use is returned as it is.
  if (!st && st.error().text.rfind("bind:", 0) != 0) {
    st = bindAndListen(l->acceptor_, tcp::endpoint(tcp::v4(), *number));
  }
  if (!st) return st.error().Wrapped(prefix);
  return l;
}

void Listener::Run() { accept(); }

void Listener::accept() {
  // A new strand for each socket keeps one session's handlers from running concurrently even with
  // several I/O threads.
  acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](boost::beast::error_code ec,
                                                                             tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void Listener::onAccept(boost::beast::error_code ec, tcp::socket socket) {
  // operation_aborted means the acceptor was closed or cancelled, and the loop ends without
  // re-arming.
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Typically out of file descriptors: wait a little and go on.
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    LogLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff_.count()) + "ms");
    retry_.expires_after(backoff_);
    retry_.async_wait([self = shared_from_this()](boost::beast::error_code) { self->accept(); });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  tuneSocket(socket);
  std::make_shared<HttpSession>(std::move(socket), router_, workers_, limits_)->Run();
  accept();
}

}  // namespace kestrune::web
