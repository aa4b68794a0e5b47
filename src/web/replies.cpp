/*
 * Builds the two answer kinds: plain-text errors, laid over an optional base response, and JSON
 * bodies. Both call prepare_payload so Content-Length matches the body.
 */
#include "web/replies.h"

namespace kestrune::web {

Response PlainError(std::string_view message, http::status status, Response base) {
  Response res = std::move(base);
  // The base's Content-Length is dropped so that prepare_payload recomputes it for the new body.
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  res.body() = std::string(message) + "\n";
  res.prepare_payload();
  return res;
}

Response JsonResponse(const json::Value& value, http::status status) {
  Response res;
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = json::Write(value);
  res.prepare_payload();
  return res;
}

Reply JsonReply(const json::Value& value) { return Reply{JsonResponse(value), nullptr}; }

}  // namespace kestrune::web
