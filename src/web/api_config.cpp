// The configuration and status endpoints: change the schedule settings and
// store them; report the status the page shows.
#include <boost/json/value.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json_body.h"
#include "engine/schedule_logic.h"
#include "store/config_store.h"
#include "web/api.h"
#include "web/replies.h"
#include "web/system_info.h"

namespace kestrune::web {
namespace {

Reply Failure(std::string text) {
  return JsonReply(json::SortedObject({{"error", std::move(text)}, {"success", false}}));
}

// The schedule settings a request changes; a field left empty is not changed.
struct ScheduleChanges {
  std::optional<bool> enableHourly;
  std::optional<int64_t> hourlyInterval;
  std::optional<bool> enableDaily;
  std::optional<int64_t> dailyHour;
  std::optional<bool> enableRealtime;
};

// A number read as a double, its fraction dropped toward zero; beyond the
// 64-bit range it stops at the nearest end.
int64_t WholeNumber(const boost::json::value& v) {
  boost::system::error_code ec;
  const double d = v.to_number<double>(ec);
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<std::string> ReadFlag(const boost::json::object& body, const char* key, std::optional<bool>& out) {
  const auto* v = body.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) return std::string(key) + " must be true or false, got " + std::string(json::KindName(*v));
  out = v->get_bool();
  return std::nullopt;
}

// A value of another type than a number is ignored, as it always has been.
void ReadNumber(const boost::json::object& body, const char* key, std::optional<int64_t>& out) {
  const auto* v = body.if_contains(key);
  if (v != nullptr && v->is_number()) out = WholeNumber(*v);
}

// Reads the whole body before anything is changed, so that a request with
// one value the schedules can't run with changes nothing.
Result<ScheduleChanges> ReadChanges(const boost::json::object& body) {
  ScheduleChanges c;
  if (auto problem = ReadFlag(body, "enable_hourly", c.enableHourly)) return Error{*problem};
  ReadNumber(body, "hourly_interval", c.hourlyInterval);
  if (c.hourlyInterval) {
    if (auto problem = engine::HourlyIntervalProblem(*c.hourlyInterval)) return Error{*problem};
  }
  if (auto problem = ReadFlag(body, "enable_daily", c.enableDaily)) return Error{*problem};
  ReadNumber(body, "daily_hour", c.dailyHour);
  if (c.dailyHour) {
    if (auto problem = engine::DailyHourProblem(*c.dailyHour)) return Error{*problem};
  }
  if (auto problem = ReadFlag(body, "enable_realtime", c.enableRealtime)) return Error{*problem};
  return c;
}

void Apply(BackupManager& m, const ScheduleChanges& c) {
  std::unique_lock lock(m.mu);
  if (c.enableHourly) m.config.EnableHourly = *c.enableHourly;
  if (c.hourlyInterval) m.config.HourlyInterval = *c.hourlyInterval;
  if (c.enableDaily) m.config.EnableDaily = *c.enableDaily;
  if (c.dailyHour) m.config.DailyHour = *c.dailyHour;
  if (c.enableRealtime) m.config.EnableRealtime = *c.enableRealtime;
}

}  // namespace

Reply handleUpdateConfig(BackupManager& m, const Request& req, const RouteParams&) {
  auto parsed = json::ReadFirstValue(req.body());
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Failure("Invalid request format");
  if (parsed->is_null()) return Failure("Password required");
  const boost::json::object& body = parsed->get_object();

  const auto* password = body.if_contains("password");
  if (password == nullptr) return Failure("Password required");
  if (!password->is_string()) return Failure("Invalid password format");
  const boost::json::string& given = password->get_string();
  if (!m.validatePassword(std::string_view(given.data(), given.size()))) {
    Reply reply = Failure("invalid password");
    reply.after = [&m] { m.sendLog("Invalid password attempt for config update", "error"); };
    return reply;
  }

  auto changes = ReadChanges(body);
  if (!changes) return Failure(changes.error().text);
  Apply(m, changes.value());

  if (Status saved = store::saveConfig(m); !saved) return Failure(saved.error().text);
  m.sendLog("Schedule configuration updated", "info");
  return JsonReply(json::SortedObject({{"success", true}}));
}

Reply handleSystemInfo(BackupManager& m, const Request&, const RouteParams&) {
  return JsonReply(GetSystemInfo(m));
}

}  // namespace kestrune::web
