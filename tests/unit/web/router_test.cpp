/*
 * Exercises the web router's pure pieces: CleanPath normalization, MatchTemplate against patterns
 * with a {backup} segment, and Router::Decide, whose result either points at the chosen route with
 * its decoded params or carries a ready answer (301, 400, 404 or 405) when the router replies
 * itself. The RouterDecide fixture registers a route table whose handlers return their own
 * pattern, so each case can check which route was chosen. The last two tests build small routers
 * of their own to pin down fallthrough between routes and refusal of targets that are not paths.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::web {
namespace {

// Duplicate slashes collapse, "." drops out and ".." removes the segment before it but never
// climbs above the root. A trailing slash survives only when the input ends in "/", so
// "/api/info/." loses it while "/api/info/./" keeps it. Names like "..." or "..b" are ordinary
// segments.
TEST(Router, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"api/info", "/api/info"},
      {"//api/info", "/api/info"},
      {"/api//info", "/api/info"},
      {"/api/./info", "/api/info"},
      {"/api/info/.", "/api/info"},
      {"/api/info/./", "/api/info/"},
      {"/api/x/../info", "/api/info"},
      {"/..", "/"},
      {"/../../api", "/api"},
      {"/api/..", "/"},
      {"/api/../", "/"},
      {"/api/info/", "/api/info/"},
      {"/api/info//", "/api/info/"},
      {"///", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "path " << c.in;
  }
}

// Matching covers the whole path. Literal segments must be equal, so a trailing slash or an extra
// letter refuses. A {name} segment takes exactly one non-empty segment; it may hold a space but
// not a slash.
TEST(Router, MatchTemplate) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* backup;  // expected {backup}, when matched
  };
  const std::vector<Case> cases = {
      {"/", "/", true, nullptr},
      {"/", "/index.html", false, nullptr},
      {"/api/info", "/api/info", true, nullptr},
      {"/api/info", "/api/info/", false, nullptr},
      {"/api/info", "/api/inf", false, nullptr},
      {"/api/backup", "/api/backups", false, nullptr},
      {"/api/backups/{backup}/databases", "/api/backups/backup_20240301_140509/databases", true,
       "backup_20240301_140509"},
      {"/api/backups/{backup}/databases", "/api/backups/a b/databases", true, "a b"},
      {"/api/backups/{backup}/databases", "/api/backups/x/databases", true, "x"},
      {"/api/backups/{backup}/databases", "/api/backups//databases", false, nullptr},
      {"/api/backups/{backup}/databases", "/api/backups/a/b/databases", false, nullptr},
      {"/api/backups/{backup}/databases", "/api/backups/a/databases/", false, nullptr},
  };
  for (const auto& c : cases) {
    RouteParams params;
    EXPECT_EQ(MatchTemplate(c.pattern, c.path, &params), c.match) << c.pattern << " vs " << c.path;
    // Only matched cases with a non-null backup name a value to compare, so other cases never
    // index params.
    if (c.match && c.backup != nullptr) {
      EXPECT_EQ(params["backup"], c.backup);
    }
  }
}

// A router shaped like the service's, whose handlers say which route ran.
class RouterDecide : public ::testing::Test {
 protected:
  // The order here is the order Decide tries the routes. "/" comes last with no methods, so it
  // answers any method, but only on the bare root path.
  void SetUp() override {
    add("/api/backup", {"POST"});
    add("/api/backups", {"GET"});
    add("/api/backups/{backup}/databases", {"GET"});
    add("/api/info", {"GET"});
    add("/ws", {});
    add("/api/backup/delete", {"POST"});
    add("/", {});
  }

  // The pattern is copied before it is moved into Add, because the handler's capture needs it;
  // reading pattern after the move would capture a moved-from string.
  void add(std::string pattern, std::vector<std::string> methods) {
    const std::string name = pattern;
    router.Add(std::move(pattern), std::move(methods), [name](const Request&, const RouteParams&) {
      Reply r;
      r.response.body() = name;
      return r;
    });
  }

  // The pattern of the route that takes the request, or "" when none does.
  std::string routed(std::string_view method, std::string_view target) {
    // A null route means the decision carries the router's own answer instead.
    const auto d = router.Decide(method, target);
    return d.route == nullptr ? "" : d.route->pattern;
  }

  Router router;
};

// The query string is ignored for matching and methods compare case-sensitively, so "post" is
// refused. HEAD is not taken as GET. An empty method list, as on "/ws", admits any verb, even
// "BREW".
TEST_F(RouterDecide, RoutesByWholePathAndExactMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* route;  // "" when the router answers itself
  };
  const std::vector<Case> cases = {
      {"POST", "/api/backup", "/api/backup"},
      {"GET", "/api/backups", "/api/backups"},
      {"GET", "/api/backups?x=1", "/api/backups"},
      {"GET", "/api/backups/b1/databases", "/api/backups/{backup}/databases"},
      {"POST", "/api/backup/delete", "/api/backup/delete"},
      {"GET", "/ws", "/ws"},
      {"DELETE", "/ws", "/ws"},
      {"GET", "/", "/"},
      {"POST", "/", "/"},
      {"BREW", "/", "/"},
      {"GET", "/api/backup", ""},
      {"post", "/api/backup", ""},
      {"HEAD", "/api/info", ""},
      {"GET", "/index.html", ""},
      {"GET", "/api/info/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routed(c.method, c.target), c.route) << c.method << " " << c.target;
  }
}

TEST_F(RouterDecide, MethodMismatchIs405WithNothingOfItsOwn) {
  for (const char* method : {"GET", "post", "HEAD", "PUT"}) {
    const auto d = router.Decide(method, "/api/backup");
    ASSERT_TRUE(d.answer.has_value()) << method;
    EXPECT_EQ(d.answer->result(), http::status::method_not_allowed);
    EXPECT_TRUE(d.answer->body().empty());
    // Empty header iteration shows the 405 response has no fields at all, unlike the 404 below.
    EXPECT_EQ(d.answer->begin(), d.answer->end()) << "405 carries no header of the router's own";
  }
}

// "/api" is only a prefix of registered routes, so it is not found. "a%2Fb" decodes to a clean
// "/api/backups/a/b/databases", which needs no redirect but has one segment too many for the
// template.
TEST_F(RouterDecide, UnknownPathIsPlain404) {
  for (const char* target : {"/index.html", "/favicon.ico", "/api/info/", "/api/backups/a/b/databases",
                             "/api/backups/a%2Fb/databases", "/api"}) {
    const auto d = router.Decide("GET", target);
    ASSERT_TRUE(d.answer.has_value()) << target;
    EXPECT_EQ(d.answer->result(), http::status::not_found) << target;
    EXPECT_EQ(d.answer->body(), "404 page not found\n");
    EXPECT_EQ((*d.answer)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*d.answer)["X-Content-Type-Options"], "nosniff");
  }
}

// POST is used to show that redirection happens before any method check. The Location keeps the
// target's own encoding and its query, even an empty "?". An absolute-form target keeps its scheme
// and host, and an empty path becomes "/".
TEST_F(RouterDecide, UncleanPathRedirectsKeepingTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"//api/info", "/api/info"},
      {"/api/./info", "/api/info"},
      {"/api/x/../info?a=1&b=%20", "/api/info?a=1&b=%20"},
      {"/nothing//here", "/nothing/here"},  // cleaning comes before matching
      {"/a%2F%2Fb", "/a/b"},                // compared in decoded form
      {"//a%20b?", "/a%20b?"},
      {"//caf%C3%A9", "/caf%C3%A9"},
      {"http://example.com//api/info?q", "http://example.com/api/info?q"},
      {"http://example.com", "http://example.com/"},
  };
  for (const auto& c : cases) {
    const auto d = router.Decide("POST", c.target);
    ASSERT_TRUE(d.answer.has_value()) << c.target;
    EXPECT_EQ(d.answer->result(), http::status::moved_permanently) << c.target;
    EXPECT_EQ((*d.answer)[http::field::location], c.location) << c.target;
    EXPECT_TRUE(d.answer->body().empty());
    EXPECT_EQ(d.route, nullptr);
  }
}

// "%20" in the target arrives in params as a space.
TEST_F(RouterDecide, PathVariableIsDecoded) {
  const auto d = router.Decide("GET", "/api/backups/backup%20one/databases");
  ASSERT_NE(d.route, nullptr);
  EXPECT_EQ(d.params.at("backup"), "backup one");
}

// A path match whose methods refuse does not stop the search: the second "/x" accepts POST. So a
// 405 answer needs every route matching the path to refuse.
TEST(Router, LaterRouteTakesWhatAnEarlierRefused) {
  Router r;
  r.Add("/x", {"GET"}, [](const Request&, const RouteParams&) { return Reply{}; });
  r.Add("/x", {}, [](const Request&, const RouteParams&) { return Reply{}; });
  const auto d = r.Decide("POST", "/x");
  ASSERT_NE(d.route, nullptr);
  EXPECT_TRUE(d.route->methods.empty());
}

// Even with a catch-all "/" route, an asterisk-form target, a malformed escape "%zz" and an
// authority-form target each get 400.
TEST(Router, TargetThatIsNoPathIsBadRequest) {
  Router r;
  r.Add("/", {}, [](const Request&, const RouteParams&) { return Reply{}; });
  for (const char* target : {"*", "/a%zz", "example.com:443"}) {
    const auto d = r.Decide("GET", target);
    ASSERT_TRUE(d.answer.has_value()) << target;
    EXPECT_EQ(d.answer->result(), http::status::bad_request) << target;
  }
}

}  // namespace
}  // namespace kestrune::web
