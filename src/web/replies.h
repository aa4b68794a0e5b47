// The two kinds of answer: the JSON reply and the plain-text error reply.
#pragma once

#include <string_view>

#include "core/json.h"
#include "web/http_types.h"

namespace kestrune::web {

// Status `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", body `message` + "\n". Headers already on
// `base` stay (Content-Length is dropped, Content-Type replaced).
Response PlainError(std::string_view message, http::status status, Response base = Response{});

// Content-Type "application/json", body: one JSON value and a newline.
Response JsonResponse(const json::Value& value, http::status status = http::status::ok);
Reply JsonReply(const json::Value& value);

}  // namespace kestrune::web
