// The catalogue endpoints: list the stored backups (pruning records whose
// archive is gone), list the databases inside one backup, delete a backup.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/json_body.h"
#include "core/process_log.h"
#include "engine/restore.h"
#include "store/catalogue.h"
#include "store/mongo.h"
#include "web/api.h"
#include "web/replies.h"

namespace kestrune::web {
namespace {

enum class ArchiveState { Present, Missing, Unknown };

// Whether a record's archive is still there. Only a path that names nothing
// counts as missing; a file that can't be examined for another reason (no
// access, a loop of links, ...) may well still exist.
ArchiveState LookUpArchive(const std::string& path) {
  if (path.empty()) return ArchiveState::Missing;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ArchiveState::Present;
  return (errno == ENOENT || errno == ENOTDIR) ? ArchiveState::Missing : ArchiveState::Unknown;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Reply Failure(std::string text) {
  return JsonReply(json::SortedObject({{"error", std::move(text)}, {"success", false}}));
}

}  // namespace

Reply handleListBackups(BackupManager& m, const Request&, const RouteParams&) {
  const store::Deadline deadline = store::Deadline::Standard();
  std::vector<BackupInfo> list;
  const Status query = m.mongoClient->ForEachBackup(deadline, [&](std::optional<BackupInfo> info) {
    if (!info) return;
    switch (LookUpArchive(info->Path)) {
      case ArchiveState::Present:
        list.push_back(std::move(*info));
        break;
      case ArchiveState::Missing:
        // The archive is gone for good: forget the record. The outcome
        // doesn't change the answer.
        (void)m.mongoClient->DeleteBackupByName(info->Name, deadline);
        break;
      case ArchiveState::Unknown:
        break;
    }
  });
  if (!query) return Reply{PlainError("Failed to load backups", http::status::internal_server_error), nullptr};

  store::SortNewestFirst(list);
  json::Array items;
  items.reserve(list.size());
  for (const auto& info : list) items.push_back(ToJson(info));
  return JsonReply(json::ListOrNull(std::move(items)));
}

Reply handleGetDatabases(BackupManager& m, const Request&, const RouteParams& params) {
  const auto it = params.find("backup");
  const std::string name = it == params.end() ? std::string() : it->second;
  auto names = engine::GetDatabaseList(m, name);
  if (!names) return Failure(names.error().text);
  json::Array items;
  for (auto& n : names.value()) items.emplace_back(std::move(n));
  return JsonReply(json::SortedObject({{"databases", json::ListOrNull(std::move(items))}, {"success", true}}));
}

Reply handleDeleteBackup(BackupManager& m, const Request& req, const RouteParams&) {
  std::string backup;
  std::string password;
  if (!json::DecodeRecord(req.body(), {{"backup", &backup}, {"password", &password}})) {
    return Failure("Invalid request");
  }

  if (!m.validatePassword(password)) {
    Reply reply = Failure("invalid password");
    reply.after = [&m] { m.sendLog("Invalid password attempt for delete", "error"); };
    return reply;
  }

  const std::optional<std::string> path = m.RemoveBackup(backup);
  if (!path) return Failure("Backup not found");

  // A file or an empty directory; never a tree.
  if (std::remove(path->c_str()) != 0) {
    LogLine("Failed to delete file: remove " + *path + ": " + ErrnoText(errno));
  }

  const store::Deadline deadline = store::Deadline::Standard();
  if (Status st = m.mongoClient->DeleteBackupByName(backup, deadline); !st) {
    LogLine("Failed to delete from MongoDB: " + st.error().text);
  }

  m.sendLog("Backup deleted: " + backup, "info");
  return JsonReply(json::SortedObject({{"success", true}}));
}

}  // namespace kestrune::web
