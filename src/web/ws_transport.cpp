/*
 * Removes the "Server" line from an HTTP head, leaving every other byte as it was.
 */
#include "web/ws_transport.h"

#include <boost/beast/core/string.hpp>

namespace kestrune::web {

std::string FeedTransport::WithoutServerLine(std::string head) {
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head;
  std::string out;
  out.reserve(head.size());
  size_t line = 0;
  while (line <= end) {
    const size_t next = head.find("\r\n", line);  // never past `end`
    const std::string_view text(head.data() + line, next - line);
    // Only the first seven characters are compared, case-insensitively, so "server: x" is dropped
    // too; a shorter line never matches.
    if (!boost::beast::iequals(text.substr(0, 7), "Server:")) {
      out.append(text);
      out += "\r\n";
    }
    line = next + 2;
  }
  out.append(head, end + 2, std::string::npos);  // the blank line and the rest
  return out;
}

}  // namespace kestrune::web
