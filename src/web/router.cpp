/*
 * Routes a request target: it parses the target, cleans its path, then tries each route's template
 * in the order the routes were added. Decide returns either a ready answer (400 for an unparsable
 * target, 301 to the cleaned path, 405 or 404) or a pointer to the matching Route with its
 * captured parameters. A path that matches a template but not its method gives 405 only if no
 * later route matches both.
 */
#include "web/router.h"

#include <boost/url/parse.hpp>

#include "web/replies.h"

namespace kestrune::web {
namespace {

// Path and query of a request target (origin form "/p?q" or absolute form
// "http://host/p?q"); `prefix` is what a Location must keep before the path.
struct Target {
  std::string prefix;  // "" or "scheme://authority" of an absolute target
  std::string path;    // decoded
  bool hasQuery = false;
  std::string query;   // as sent
};

std::optional<Target> parseTarget(std::string_view target) {
  namespace urls = boost::urls;
  boost::system::result<urls::url_view> u;
  Target t;
  if (!target.empty() && target.front() == '/') {
    u = urls::parse_origin_form(target);
  } else {
    u = urls::parse_absolute_uri(target);
    if (!u || !u->has_authority()) return std::nullopt;
    // prefix keeps scheme and authority so that a redirect of an absolute-form target stays
    // absolute.
    t.prefix = std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
  }
  if (!u) return std::nullopt;
  // path() is percent-decoded, so templates match decoded text and a redirect re-escapes it with
  // EscapePath.
  t.path = u->path();
  t.hasQuery = u->has_query();
  t.query = std::string(u->encoded_query());
  return t;
}

bool methodAllowed(const Route& r, std::string_view method) {
  // A route with no methods listed accepts every method.
  if (r.methods.empty()) return true;
  for (const auto& m : r.methods) {
    if (m == method) return true;
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailingSlash = path.back() == '/';

  // Elements between slashes; "" and "." vanish, ".." pops (never past root).
  std::vector<std::string_view> elems;
  // For example, "/a/./b/../c//" splits into "", a, ., b, .., c, "" and yields "/a/c/", while
  // "/.." yields "/".
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = j + 1;
  }

  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  // The empty case returns before the trailing slash is added, so "/" and "/../" both give a
  // single slash.
  if (out.empty()) return "/";
  if (trailingSlash) out += '/';
  return out;
}

// Literal characters must match one for one, and a placeholder takes text up to the next slash:
// "/b/{id}/x" against "/b/42/x" captures id=42.
bool MatchTemplate(std::string_view pattern, std::string_view path, RouteParams* params) {
  RouteParams found;
  size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      const size_t close = pattern.find('}', p);
      if (close == std::string_view::npos) return false;
      const std::string name(pattern.substr(p + 1, close - p - 1));
      size_t end = s;
      while (end < path.size() && path[end] != '/') ++end;
      if (end == s) return false;  // one character at least
      // A name used twice in a pattern keeps its last value.
      found[name] = std::string(path.substr(s, end - s));
      s = end;
      p = close + 1;
      continue;
    }
    if (s >= path.size() || path[s] != pattern[p]) return false;
    ++p;
    ++s;
  }
  if (s != path.size()) return false;
  // params is written only on a full match, so a failed try leaves the caller's map untouched.
  if (params != nullptr) *params = std::move(found);
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes outside the kept set become %XX in uppercase hex, so a space becomes %20 and "?" becomes
  // %3F.
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Router::Add(std::string pattern, std::vector<std::string> methods, Handler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(methods), std::move(handler)});
}

void Router::AddConnection(std::string pattern, std::vector<std::string> methods, ConnectionHandler handler) {
  routes_.push_back(Route{std::move(pattern), std::move(methods), std::move(handler)});
}

Router::Decision Router::Decide(std::string_view method, std::string_view target) const {
  Decision d;
  const auto t = parseTarget(target);
  if (!t) {
    d.answer = PlainError("400 Bad Request", http::status::bad_request);
    return d;
  }

  const std::string clean = CleanPath(t->path);
  // Any difference between the cleaned and the decoded path redirects with 301 and keeps the query
  // as sent: "/a//b?x=1" moves to "/a/b?x=1".
  if (clean != t->path) {
    Response res;
    res.result(http::status::moved_permanently);
    std::string location = t->prefix + EscapePath(clean);
    if (t->hasQuery) location += "?" + t->query;
    res.set(http::field::location, location);
    d.answer = std::move(res);
    return d;
  }

  bool pathMatched = false;
  // The first route matching both path and method wins, so route order matters where templates
  // overlap.
  for (const auto& r : routes_) {
    RouteParams params;
    if (!MatchTemplate(r.pattern, clean, &params)) continue;
    pathMatched = true;
    if (!methodAllowed(r, method)) continue;
    d.route = &r;
    d.params = std::move(params);
    return d;
  }

  if (pathMatched) {
    Response res;
    res.result(http::status::method_not_allowed);
    d.answer = std::move(res);
  } else {
    d.answer = PlainError("404 page not found", http::status::not_found);
  }
  return d;
}

}  // namespace kestrune::web
