// The checks a request must pass before it is upgraded to a WebSocket
// connection, in the order they are made. Each refusal has a status and a
// reason text naming the failed check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.h"

namespace kestrune::web {

struct UpgradeRefusal {
  http::status status;
  std::string reason;
};

// nullopt when the request may be upgraded.
std::optional<UpgradeRefusal> CheckUpgrade(const Request& req);

// True when one of the header's lines holds `token` in its comma-separated
// list (compared ASCII case-insensitively).
bool HeaderHasToken(const Request& req, std::string_view field, std::string_view token);

// No Origin passes; otherwise the first Origin value must parse as a URL whose
// host (and port, where given) equals the Host header, ASCII case-insensitively.
bool OriginAllowed(const Request& req);

// True when key is standard Base64 that decodes to exactly 16 bytes.
bool ValidChallengeKey(std::string_view key);

// The refusal as an answer: the plain-text error reply with the status's
// reason phrase, carrying Sec-Websocket-Version: 13.
Response RefusalResponse(const UpgradeRefusal& refusal);

}  // namespace kestrune::web
