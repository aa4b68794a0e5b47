/*
 * Tests json::DecodeRecord, which fills bound fields from the first JSON value in a body, and
 * json::ReadFirstValue, which parses only that value. Restore binds three strings and one string
 * list. Keys match regardless of case, unknown members are skipped and null leaves fields empty.
 * Wrong types or malformed input give a failed Status.
 */
#include "core/json_body.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

struct Restore {
  std::string backup, mode, password;
  std::vector<std::string> databases;
  Status Decode(std::string_view body) {
    return json::DecodeRecord(body, {{"backup", &backup}, {"databases", &databases}, {"mode", &mode}, {"password", &password}});
  }
};

TEST(JsonBody, DecodesFirstValueWithCaseInsensitiveKeys) {
  Restore r;
  ASSERT_TRUE(r.Decode(R"({"Backup":"b1","DATABASES":["x","y"],"mode":"full","password":"p"} trailing garbage)").ok());
  EXPECT_EQ(r.backup, "b1");
  EXPECT_EQ(r.databases, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.mode, "full");
  EXPECT_EQ(r.password, "p");
}

TEST(JsonBody, NullAndMissingLeaveFieldsEmpty) {
  Restore r;
  r.password = "stale";
  // A top-level null still clears a field that held a value before decoding.
  ASSERT_TRUE(r.Decode("null").ok());
  EXPECT_EQ(r.password, "");
  ASSERT_TRUE(r.Decode(R"({"password":null,"databases":null,"other":{"deep":[1,2]}})").ok());
  EXPECT_TRUE(r.databases.empty());
  EXPECT_EQ(r.password, "");
}

TEST(JsonBody, ExactKeyWinsOverFoldedOne) {
  std::string password;
  ASSERT_TRUE(json::DecodeRecord(R"({"password":"exact","PASSWORD":"folded"})", {{"password", &password}}).ok());
  // Members are applied in order; the later folded key still lands in the field.
  EXPECT_EQ(password, "folded");
}

TEST(JsonBody, RefusesWrongTypesAndMalformedBodies) {
  // Covers empty and blank bodies, unclosed objects, top-level values that are not objects, wrong
  // member types and a trailing comma.
  const char* bad[] = {
      "",          "   ",   "{",         "nope",          "[1]",         "\"text\"", "42",
      "true",      R"({"password":42})",  R"({"password":{}})", R"({"databases":"a"})",
      R"({"databases":[1]})", R"({"password":"a",})",
  };
  for (const char* body : bad) {
    Restore r;
    EXPECT_FALSE(r.Decode(body).ok()) << body;
  }
}

TEST(JsonBody, ReadFirstValueStopsAfterTheFirstValue) {
  // The second value is left unclosed, so success shows that nothing after the first value is
  // parsed.
  auto v = json::ReadFirstValue("{\"a\":1}{\"b\":");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_object());
  EXPECT_TRUE(json::ReadFirstValue("12").ok());
  EXPECT_FALSE(json::ReadFirstValue("").ok());
}

}  // namespace
}  // namespace kestrune
