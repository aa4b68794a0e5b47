// The live feed: the set of connected WebSocket clients, the broadcaster
// that writes every event to all of them, and the handler of "/ws".
//
// The broadcaster is the only consumer of the event channel. For each event
// it takes, it writes the event to every client in the set (the writes run
// side by side, one per client, on each client's strand) and waits until
// every write has finished, failed or passed its bound before it takes the
// next event; clients whose write failed are closed and dropped. So every
// client sees the events in the order they were taken.
//
// `clientsMu` is held only to change or copy the set, never while a write is
// waited for, so the I/O threads that add and remove clients never wait on
// a slow client.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/backup_manager.h"
#include "web/router.h"
#include "web/workers.h"

namespace kestrune::web {

class WsSession;

class LiveFeed {
 public:
  void Add(const std::shared_ptr<WsSession>& client);
  void Remove(const WsSession* client);
  std::vector<std::shared_ptr<WsSession>> Clients() const;

 private:
  mutable std::mutex clientsMu;
  std::unordered_map<const WsSession*, std::shared_ptr<WsSession>> clients;
};

// The broadcaster: takes events off m.broadcast for the life of the process.
[[noreturn]] void broadcastMessages(BackupManager& m, LiveFeed& feed);

// The handler of "/ws": the upgrade checks (a refusal is answered with the
// plain-text error reply and logged as "WebSocket upgrade failed: ..."), then
// the connection joins the feed, greets every client with the log event
// "Connected to Kestrune" (sent from a worker thread, since sending waits for
// the broadcaster) and reads client messages until one doesn't fit an event.
ConnectionHandler handleWebSocket(BackupManager& m, LiveFeed& feed, Workers& workers);

}  // namespace kestrune::web
