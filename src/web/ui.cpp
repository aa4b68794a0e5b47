/*
 * Serves the operator's page by reading "index.html" from the working directory on every request,
 * so an edited file shows on the next load; a read failure becomes a 404 reply rather than an
 * exception.
 */
#include "web/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "web/replies.h"

namespace kestrune::web {
namespace {

// The whole file, or nothing when it can't be opened or read (a directory
// of that name included).
std::optional<std::string> readWholeFile(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[64 * 1024];
  // Reads to end of file: a read interrupted by a signal (EINTR) is retried, and any other error
  // discards what was read so far.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

Reply serveUI(const Request&, const RouteParams&) {
  auto content = readWholeFile("index.html");
  if (!content) return Reply{PlainError("UI file not found", http::status::not_found), nullptr};
  Response res;
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html");
  res.body() = std::move(*content);
  res.prepare_payload();
  return Reply{std::move(res), nullptr};
}

}  // namespace kestrune::web
