/*
 * Loads the single configuration document at start and writes it back after changes. A found
 * document is installed as is; an absent one is created with defaults and a key from the
 * environment. A read error gets one retry after a pause, within the same deadline, and ends the
 * process if it fails again. saveConfig stamps and copies the configuration under the lock and
 * writes the copy outside it.
 */
#include "store/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/process_log.h"
#include "store/mongo.h"

namespace kestrune::store {
namespace {

constexpr const char* kKeyVar = "KESTRUNE_ENCRYPTION_KEY";
constexpr const char* kKeyFileVar = "KESTRUNE_ENCRYPTION_KEY_FILE";
constexpr std::chrono::seconds kRetryPause{1};

const char* HowToSetKey() {
  return "set KESTRUNE_ENCRYPTION_KEY to the key, or KESTRUNE_ENCRYPTION_KEY_FILE to the path of a file "
         "that holds it; it is read only when the configuration is created";
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the lookup falls through to the key-file variable.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

Result<std::string> ReadKeyFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error{std::string("cannot read the file named by ") + kKeyFileVar + " (" + path + "): " +
                 std::strerror(errno) + "; " + HowToSetKey()};
  }
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Error{std::string("cannot read the file named by ") + kKeyFileVar + " (" + path + "); " + HowToSetKey()};
  }
  // One line ending, as an editor leaves it, is not part of the key.
  if (!key.empty() && key.back() == '\n') {
    key.pop_back();
    // "key\r\n" becomes "key", while "key\n\n" keeps one newline, because only one line ending is
    // dropped.
    if (!key.empty() && key.back() == '\r') key.pop_back();
  }
  if (key.empty()) {
    return Error{std::string("the file named by ") + kKeyFileVar + " (" + path + ") holds no encryption key: " +
                 HowToSetKey()};
  }
  return key;
}

void SetConfig(BackupManager& m, Config config) {
  std::unique_lock lock(m.mu);
  m.config = std::move(config);
}

}  // namespace

Result<std::string> InitialEncryptionKey() {
  // The variable wins when both are set, and the file is then never read.
  if (const char* key = NonEmptyEnv(kKeyVar)) return std::string(key);
  if (const char* path = NonEmptyEnv(kKeyFileVar)) return ReadKeyFile(path);
  return Error{std::string("no encryption key for the new configuration: ") + HowToSetKey()};
}

void loadConfig(BackupManager& m) {
  // One deadline for the whole load, the pause before the retry included.
  const Deadline deadline = Deadline::Standard();
  Result<std::optional<Config>> found = m.mongoClient->FindConfig(deadline);
  if (found.ok() && found->has_value()) {
    SetConfig(m, std::move(**found));
    return;
  }
  if (found.ok()) {
    // No document yet: this is the first start.
    Result<std::string> key = InitialEncryptionKey();
    if (!key) Fatal("Cannot create initial config: " + key.error().text);
    Config config = DefaultConfig(std::move(key).value(), Time::Now());
    if (Status st = m.mongoClient->InsertConfig(config, deadline); !st) {
      // An insert failure is only logged: the in-memory configuration is still used, and a later
      // saveConfig upserts the document.
      LogLine("Failed to create initial config: " + st.error().text);
    }
    LogLine("Initial config created with default password");
    SetConfig(m, std::move(config));
    return;
  }

  LogLine("Error loading config: " + found.error().text + ", retrying...");
  std::this_thread::sleep_for(kRetryPause);
  // The retry gets only what the pause left of the deadline: about 4 of its 5 seconds.
  found = m.mongoClient->FindConfig(deadline);
  if (!found) Fatal("Cannot connect to MongoDB config: " + found.error().text);
  // Only the first read may lead to creating the document.
  if (!found->has_value()) Fatal("Cannot connect to MongoDB config: no config document found");
  SetConfig(m, std::move(**found));
}

Status saveConfig(BackupManager& m) {
  const Deadline deadline = Deadline::Standard();
  Config copy;
  {
    std::unique_lock lock(m.mu);
    m.config.UpdatedAt = Time::Now();
    // The copy is taken under the lock, so the write sends one consistent state while other
    // threads may change the configuration.
    copy = m.config;
  }
  return m.mongoClient->ReplaceConfig(copy, deadline);
}

}  // namespace kestrune::store
