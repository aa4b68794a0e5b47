/*
 * Tests the WebSocket handshake checks: CheckUpgrade's refusal statuses and the order they are
 * tried in, OriginAllowed's comparison of Origin with Host, the challenge key format, the shape of
 * a refusal response, and FitsMessage from the session code. Requests are built from header lists,
 * so a case can drop, replace or repeat a field. Each case is judged only by the status or boolean
 * it returns.
 */
#include "web/ws_upgrade.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/ws_session.h"

namespace kestrune::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request is HTTP/1.1 to "/ws". insert appends, so repeated names stay as separate fields,
// which the multi-line token and double-Origin cases rely on.
Request makeRequest(http::verb method, const Headers& headers) {
  Request req{method, "/ws", 11};
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

// This set passes every check. It has no Origin header, which OriginAllowed treats as allowed.
const Headers kGood = {
    {"Host", "127.0.0.1:8013"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Names compare exactly, so every field spelled this way is dropped.
Headers without(const Headers& h, const std::string& name) {
  Headers out;
  for (const auto& f : h) {
    if (f.first != name) out.push_back(f);
  }
  return out;
}

// The old field is removed first, so the new one is the only one of its name and ends up last.
Headers with(Headers h, const std::string& name, const std::string& value) {
  h = without(h, name);
  h.emplace_back(name, value);
  return h;
}

// The cases fix the order: Connection and Upgrade come first, then the method, then the version,
// then Origin, then the key. That is why POST without Upgrade gets 400, not 405, and a foreign
// Origin gets 403 even with the key missing.
TEST(WsUpgrade, ChecksInOrderWithTheirStatuses) {
  struct Case {
    const char* what;
    http::verb method;
    Headers headers;
    int status;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"good", http::verb::get, kGood, 0},
      {"token lists over several lines, any case", http::verb::get,
       [] {
         // One Connection field says keep-alive and a second one says " UPGRADE ". The case shows
         // tokens are gathered across repeated fields, compared without case and trimmed of
         // spaces.
         Headers h = with(with(kGood, "Connection", "keep-alive"), "Upgrade", "h2c, WebSocket");
         h.emplace_back("Connection", " UPGRADE ");
         return h;
       }(),
       0},
      {"no Connection", http::verb::get, without(kGood, "Connection"), 400},
      {"Connection without upgrade", http::verb::get, with(kGood, "Connection", "keep-alive"), 400},
      {"no Upgrade", http::verb::get, without(kGood, "Upgrade"), 400},
      {"Upgrade not websocket", http::verb::get, with(kGood, "Upgrade", "h2c"), 400},
      {"POST", http::verb::post, kGood, 405},
      {"POST without upgrade headers is 400 first", http::verb::post, without(kGood, "Upgrade"), 400},
      {"version 8", http::verb::get, with(kGood, "Sec-WebSocket-Version", "8"), 400},
      {"no version", http::verb::get, without(kGood, "Sec-WebSocket-Version"), 400},
      {"origin of another host", http::verb::get, with(kGood, "Origin", "http://evil.example:8013"), 403},
      {"origin refused before the key is looked at", http::verb::get,
       with(without(kGood, "Sec-WebSocket-Key"), "Origin", "http://evil.example"), 403},
      {"no key", http::verb::get, without(kGood, "Sec-WebSocket-Key"), 400},
      {"short key", http::verb::get, with(kGood, "Sec-WebSocket-Key", "c2hvcnQ="), 400},
  };
  for (const auto& c : cases) {
    const auto refusal = CheckUpgrade(makeRequest(c.method, c.headers));
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << refusal->reason;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_EQ(static_cast<int>(refusal->status), c.status) << c.what << ": " << refusal->reason;
    }
  }
}

// The scheme is not compared and the host compares without case. Path and query in the Origin are
// ignored. The port must agree, including its absence. "null", an empty Origin and unparsable
// hosts are refused.
TEST(WsUpgrade, OriginComparedWithHost) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1:8013", true},
      {"http://127.0.0.1:8013", "127.0.0.1:8013", true},
      {"https://LOCALHOST:8013", "localhost:8013", true},
      {"http://localhost:8013/some/page?x", "localhost:8013", true},
      {"http://localhost", "localhost", true},
      {"http://[::1]:8013", "[::1]:8013", true},
      {"http://localhost", "localhost:8013", false},  // the port counts
      {"http://localhost:8014", "localhost:8013", false},
      {"http://evil.example", "localhost:8013", false},
      {"null", "localhost:8013", false},
      {"", "localhost:8013", false},
      {"http://local host:8013", "local host:8013", false},  // can't be parsed
      {"http://[::1", "[::1", false},
  };
  for (const auto& c : cases) {
    Headers h = {{"Host", c.host}};
    if (c.origin != nullptr) h.emplace_back("Origin", c.origin);
    EXPECT_EQ(OriginAllowed(makeRequest(http::verb::get, h)), c.allowed)
        << (c.origin ? c.origin : "(none)") << " vs " << c.host;
  }
}

// Only the first Origin field decides; a later matching one cannot rescue a foreign first one.
TEST(WsUpgrade, OnlyTheFirstOriginCounts) {
  const Request req = makeRequest(http::verb::get, {{"Host", "a:1"}, {"Origin", "http://a:1"}, {"Origin", "http://b"}});
  EXPECT_TRUE(OriginAllowed(req));
  const Request other = makeRequest(http::verb::get, {{"Host", "a:1"}, {"Origin", "http://b"}, {"Origin", "http://a:1"}});
  EXPECT_FALSE(OriginAllowed(other));
}

// The accepted keys are 24 characters in the standard alphabet with "==" padding, that is 16
// bytes. Missing padding, the URL-safe alphabet and stray symbols fail.
TEST(WsUpgrade, ChallengeKey) {
  EXPECT_TRUE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(ValidChallengeKey("AAAAAAAAAAAAAAAAAAAA+/=="));
  EXPECT_FALSE(ValidChallengeKey(""));
  EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ"));     // no padding
  EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ=A"));   // padding in the middle
  EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ-_"));   // URL alphabet
  EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25jZSE="));   // 17 bytes
  EXPECT_FALSE(ValidChallengeKey("dGhlIHNhbXBsZSBub25j!Q=="));
}

// The body is the status's reason phrase plus a newline. The version header is read under
// different capitalization, since field lookup ignores case.
TEST(WsUpgrade, RefusalIsPlainErrorWithVersionHeader) {
  const Response res = RefusalResponse(UpgradeRefusal{http::status::forbidden, "origin"});
  EXPECT_EQ(res.result(), http::status::forbidden);
  EXPECT_EQ(res.body(), "Forbidden\n");
  EXPECT_EQ(res["Sec-Websocket-Version"], "13");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

// A message keeps the connection when it starts with a JSON object or null; text after that first
// value is ignored. The keys type, message and level, matched without case, must hold strings or
// null. Any other key, data included, may hold any value. Blank, scalar, array and unterminated
// input fails.
TEST(WsSession, ClientMessagesThatKeepTheConnection) {
  struct Case {
    const char* content;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"null", true},
      {"  {\"other\": [1, 2]}  ", true},
      {"{\"type\":\"x\",\"message\":null,\"level\":\"info\",\"data\":[1,{\"a\":2}]}", true},
      {"{\"data\": 5}", true},
      {"{} trailing garbage", true},
      {"{\"TYPE\": \"x\"}", true},
      {"", false},
      {"   \n", false},
      {"hello", false},
      {"\"text\"", false},
      {"42", false},
      {"true", false},
      {"[]", false},
      {"{\"type\": 1}", false},
      {"{\"Message\": {}}", false},
      {"{\"level\": false}", false},
      {"{\"type\": \"x\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitsMessage(c.content), c.fits) << "'" << c.content << "'";
  }
}

}  // namespace
}  // namespace kestrune::web
