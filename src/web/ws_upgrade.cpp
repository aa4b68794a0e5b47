/*
 * Checks an upgrade request with rules of its own: tokens across every header line, an Origin
 * check against Host, and the form of the challenge key. It then turns a refusal into a reply that
 * carries the supported version.
 */
#include "web/ws_upgrade.h"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "web/replies.h"

namespace kestrune::web {
namespace {

using boost::beast::iequals;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool HeaderHasToken(const Request& req, std::string_view field, std::string_view token) {
  for (const auto& f : req) {
    if (!iequals(f.name_string(), field)) continue;
    std::string_view list = f.value();
    while (true) {
      const size_t comma = list.find(',');
      // Each comma-separated element is trimmed of spaces and tabs before the comparison; with no
      // comma left, substr takes the rest. For example, "keep-alive, Upgrade" is tried as
      // "keep-alive", then as "Upgrade", which matches "upgrade".
      if (iequals(trimSpace(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool OriginAllowed(const Request& req) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  const auto u = boost::urls::parse_uri_reference(origin->value());
  if (!u) return false;
  const auto host = req.find(http::field::host);
  // Without a Host header the origin's host is compared with an empty string.
  const std::string_view hostValue = host == req.end() ? std::string_view() : std::string_view(host->value());
  return iequals(u->encoded_host_and_port(), hostValue);
}

bool ValidChallengeKey(std::string_view key) {
  // 16 bytes are 22 Base64 characters and "==".
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!isBase64Char(key[i])) return false;
  }
  return true;
}

std::optional<UpgradeRefusal> CheckUpgrade(const Request& req) {
  if (!HeaderHasToken(req, "Connection", "upgrade")) {
    return UpgradeRefusal{http::status::bad_request, "'upgrade' token not found in 'Connection' header"};
  }
  if (!HeaderHasToken(req, "Upgrade", "websocket")) {
    return UpgradeRefusal{http::status::bad_request, "'websocket' token not found in 'Upgrade' header"};
  }
  // The method is checked only after the two header tokens, so a non-GET request without upgrade
  // headers gets 400, not 405.
  if (req.method() != http::verb::get) {
    return UpgradeRefusal{http::status::method_not_allowed, "request method is not GET"};
  }
  if (!HeaderHasToken(req, "Sec-Websocket-Version", "13")) {
    return UpgradeRefusal{http::status::bad_request, "'13' not found in 'Sec-Websocket-Version' header"};
  }
  if (!OriginAllowed(req)) {
    return UpgradeRefusal{http::status::forbidden, "request origin does not match the Host header"};
  }
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || !ValidChallengeKey(key->value())) {
    return UpgradeRefusal{http::status::bad_request,
                          "'Sec-WebSocket-Key' header is not the Base64 form of 16 bytes"};
  }
  return std::nullopt;
}

Response RefusalResponse(const UpgradeRefusal& refusal) {
  Response base;
  base.set("Sec-Websocket-Version", "13");
  // The version header is set on the base response passed to PlainError, so every refusal carries
  // it.
  return PlainError(http::obsolete_reason(refusal.status), refusal.status, std::move(base));
}

}  // namespace kestrune::web
