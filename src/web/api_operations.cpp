// The backup operation endpoints: password validation, manual backup and
// restore. Bodies are decoded with the shared record rules; replies are
// key/value maps, so their keys come out sorted.
#include <exception>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "core/json_body.h"
#include "core/process_log.h"
#include "engine/backup_run.h"
#include "engine/restore.h"
#include "web/api.h"
#include "web/replies.h"

namespace kestrune::web {
namespace {

Reply InvalidRequestFormat() {
  return JsonReply(json::SortedObject({{"error", "Invalid request format"}, {"success", false}}));
}

Reply Failure(const std::string& text) {
  return JsonReply(json::SortedObject({{"error", text}, {"success", false}}));
}

Reply Success() { return JsonReply(json::SortedObject({{"success", true}})); }

// The manual run's own task. A failure is never sent to the requester; it
// goes to the process log and to the browsers.
void RunManualBackup(BackupManager& m) {
  Status st = Ok();
  try {
    st = engine::CreateBackup(m);
  } catch (const std::exception& e) {
    st = Error{e.what()};
  }
  if (!st) {
    LogLine("Manual backup failed: " + st.error().text);
    m.sendLog("Backup failed: " + st.error().text, "error");
  }
}

}  // namespace

Reply handleValidatePassword(BackupManager& m, const Request& req, const RouteParams&) {
  std::string password, action;
  if (!json::DecodeRecord(req.body(), {{"password", &password}, {"action", &action}})) return InvalidRequestFormat();
  return JsonReply(json::SortedObject({{"action", action}, {"success", m.validatePassword(password)}}));
}

Reply handleBackup(BackupManager& m, const Request& req, const RouteParams&) {
  std::string password;
  if (!json::DecodeRecord(req.body(), {{"password", &password}})) return InvalidRequestFormat();

  if (!m.validatePassword(password)) {
    Reply reply = Failure("invalid password");
    reply.after = [&m] {
      m.sendLog("Invalid password attempt for backup", "error");
      LogLine("Invalid backup password attempt");
    };
    return reply;
  }

  // Handed to the browsers before the run exists, so it comes before every
  // event of the run.
  m.sendLog("Password verified, starting backup...", "info");
  try {
    std::thread([&m] { RunManualBackup(m); }).detach();
  } catch (const std::system_error& e) {
    const std::string why = std::string("cannot start backup task: ") + e.what();
    LogLine("Manual backup failed: " + why);
    m.sendLog("Backup failed: " + why, "error");
  }
  return Success();
}

Reply handleRestore(BackupManager& m, const Request& req, const RouteParams&) {
  std::string backup, mode, password;
  std::vector<std::string> databases;
  const Status decoded = json::DecodeRecord(
      req.body(), {{"backup", &backup}, {"databases", &databases}, {"mode", &mode}, {"password", &password}});
  if (!decoded) return Reply{PlainError(decoded.error().text, http::status::bad_request), nullptr};

  if (Status st = engine::RestoreBackup(m, backup, databases, mode, password); !st) return Failure(st.error().text);
  return Success();
}

}  // namespace kestrune::web
