// The configuration document: read once at start (created with defaults when
// missing) and written back whole after each change.
#pragma once

#include <string>

#include "core/backup_manager.h"
#include "core/result.h"

namespace kestrune::store {

// The key of a configuration created on first start: KESTRUNE_ENCRYPTION_KEY,
// or the content of the file named by KESTRUNE_ENCRYPTION_KEY_FILE (one
// trailing newline dropped). An empty or missing key is an error whose text
// says how to set it.
Result<std::string> InitialEncryptionKey();

// Sets m.config from the stored document, creating it when missing. Ends the
// process with a fatal line when the configuration can't be read.
void loadConfig(BackupManager& m);

// Stamps updated_at (local time) under the exclusive lock, then replaces the
// stored document with a copy, outside the lock.
Status saveConfig(BackupManager& m);

}  // namespace kestrune::store
