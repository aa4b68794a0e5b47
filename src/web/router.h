// The request router: whole-path templates tried in registration order.
//
// A request's path is decoded (percent-escapes resolved) and cleaned first;
// a path that cleaning changes is answered with 301 to the cleaned path (the
// query kept) and reaches no handler. A route either answers through a plain
// handler (run off the I/O threads by the HTTP session) or takes the
// connection over (the WebSocket feed).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/http_types.h"

namespace kestrune::web {

// A route that takes the connection over instead of answering over HTTP.
struct ConnectionHandler {
  // Runs on the connection's strand: a response refuses the takeover and is
  // written like any other answer; nullopt lets `take` have the connection.
  std::function<std::optional<Response>(const Request&)> check;
  // Gets the request, the transport and any bytes read past the request.
  std::function<void(Request, boost::beast::tcp_stream, boost::beast::flat_buffer)> take;
};

struct Route {
  std::string pattern;               // e.g. "/api/backups/{backup}/databases"
  std::vector<std::string> methods;  // empty: every method
  std::variant<Handler, ConnectionHandler> target;
};

// The lexical clean of a request path: "" -> "/", a leading "/" added,
// repeated slashes folded, "." dropped, ".." removes the element before it
// (dropped at the root); a trailing slash is kept unless the result is "/".
std::string CleanPath(std::string_view path);

// Matches `path` against a whole-path template in which "{name}" stands for
// one or more characters other than "/". Fills params on a match.
bool MatchTemplate(std::string_view pattern, std::string_view path, RouteParams* params);

// Percent-encodes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

class Router {
 public:
  void Add(std::string pattern, std::vector<std::string> methods, Handler handler);
  void AddConnection(std::string pattern, std::vector<std::string> methods, ConnectionHandler handler);

  // What to do with a request: either an answer of the router's own (301,
  // 404, 405, or 400 for a target that isn't a URL path), or a route and
  // its parameters.
  struct Decision {
    std::optional<Response> answer;
    const Route* route = nullptr;
    RouteParams params;
  };
  Decision Decide(std::string_view method, std::string_view target) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace kestrune::web
