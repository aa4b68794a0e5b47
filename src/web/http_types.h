// What the HTTP front and its handlers exchange. A handler is a plain
// function from a request to a reply; it runs off the I/O threads, so it may
// block on MongoDB or a child process.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <string>

namespace kestrune::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Named route variables, e.g. {"backup": "backup_20240301_140509"}.
using RouteParams = std::map<std::string, std::string>;

struct Reply {
  Response response;
  // Runs after the response has been written to the connection (for events
  // that must follow the reply); may block.
  std::function<void()> after;
};

using Handler = std::function<Reply(const Request&, const RouteParams&)>;

}  // namespace kestrune::web
