/*
 * Holds the set of WebSocket clients and fans each broadcast event out to all of them. The
 * broadcaster copies the set under the lock and writes one shared payload to every client. It then
 * blocks on a Delivery counter until every write callback has reported, and removes and closes the
 * clients whose writes failed. The /ws handler checks the upgrade, refuses connections that
 * already have bytes buffered, and starts a WsSession whose greeting runs on a worker thread.
 */
#include "web/live_feed.h"

#include <condition_variable>

#include "core/process_log.h"
#include "web/ws_session.h"
#include "web/ws_upgrade.h"

namespace kestrune::web {

namespace beast = boost::beast;

void LiveFeed::Add(const std::shared_ptr<WsSession>& client) {
  std::lock_guard lock(clientsMu);
  // Keyed by raw pointer so Remove works with a bare WsSession*; emplace leaves an existing entry,
  // so adding a client twice keeps one.
  clients.emplace(client.get(), client);
}

void LiveFeed::Remove(const WsSession* client) {
  // It is declared before the lock_guard, so it is destroyed after the unlock and the session's
  // destructor never runs under clientsMu.
  std::shared_ptr<WsSession> gone;  // released outside the lock
  std::lock_guard lock(clientsMu);
  auto it = clients.find(client);
  if (it == clients.end()) return;
  gone = std::move(it->second);
  clients.erase(it);
}

std::vector<std::shared_ptr<WsSession>> LiveFeed::Clients() const {
  std::lock_guard lock(clientsMu);
  std::vector<std::shared_ptr<WsSession>> out;
  out.reserve(clients.size());
  for (const auto& [_, c] : clients) out.push_back(c);
  return out;
}

namespace {

// Counts down the writes of one event and collects the clients that failed.
class Delivery {
 public:
  explicit Delivery(size_t writes) : pending_(writes) {}

  void Done(std::shared_ptr<WsSession> client, bool ok) {
    std::lock_guard lock(mu_);
    if (!ok) failed_.push_back(std::move(client));
    if (--pending_ == 0) cv_.notify_one();
  }

  std::vector<std::shared_ptr<WsSession>> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    // Called only once pending_ has reached 0, so no Done can append after failed_ is moved out.
    return std::move(failed_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_;
  std::vector<std::shared_ptr<WsSession>> failed_;
};

}  // namespace

void broadcastMessages(BackupManager& m, LiveFeed& feed) {
  for (;;) {
    const Message event = m.broadcast.Take();
    auto clients = feed.Clients();
    // An event with no clients is dropped and not kept for later joiners.
    if (clients.empty()) continue;

    const auto payload = std::make_shared<const std::string>(WireForm(event));
    auto delivery = std::make_shared<Delivery>(clients.size());
    for (const auto& c : clients) {
      // Each callback holds delivery and c, so the counter and the client stay alive until that
      // write reports.
      c->Deliver(payload, [delivery, c](bool ok) { delivery->Done(c, ok); });
    }
    // Wait returns only after every Deliver callback has run once, so each callback must be
    // invoked exactly once.
    for (const auto& c : delivery->Wait()) {
      feed.Remove(c.get());
      c->Close();
    }
  }
}

ConnectionHandler handleWebSocket(BackupManager& m, LiveFeed& feed, Workers& workers) {
  ConnectionHandler h;
  h.check = [](const Request& req) -> std::optional<Response> {
    const auto refusal = CheckUpgrade(req);
    if (!refusal) return std::nullopt;
    LogLine("WebSocket upgrade failed: " + refusal->reason);
    return RefusalResponse(*refusal);
  };
  h.take = [&m, &feed, &workers](Request req, beast::tcp_stream stream, beast::flat_buffer buffered) {
    // Bytes read past the upgrade request would never reach the WebSocket session, so such a
    // connection is closed without an answer.
    if (buffered.size() > 0) {
      LogLine("WebSocket upgrade failed: client sent data before the handshake was answered");
      beast::error_code ignored;
      stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      return;
    }
    auto greet = [&m, &workers] {
      workers.Post([&m] { m.sendLog("Connected to Kestrune", "success"); });
    };
    std::make_shared<WsSession>(std::move(stream), feed, std::move(greet))->Accept(req);
  };
  return h;
}

}  // namespace kestrune::web
