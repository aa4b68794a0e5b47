/*
 * Runs the HTTP server: it opens the listener on the shared io_context and then runs that context
 * on IoThreadCount() threads, the caller included. It returns an error only after every thread's
 * run loop has ended.
 */
#include "web/http_server.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/process_log.h"
#include "web/listener.h"

namespace kestrune::web {

// hardware_concurrency() may report 0 when the count is unknown, and the clamp then gives 2; 8
// cores give 4.
unsigned IoThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

HttpServer::HttpServer(const Router& router, Workers& workers, HttpLimits limits)
    : router_(router), workers_(workers), limits_(limits), ioc_(static_cast<int>(IoThreadCount())) {}

Status HttpServer::ListenAndServe(const std::string& port) {
  auto listener = Listener::Open(ioc_, port, router_, workers_, limits_);
  if (!listener) return listener.error();
  (*listener)->Run();

  auto runLoop = [this] {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        LogLine(std::string("I/O thread: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is the last runner: with 4 I/O threads, 3 are spawned
  // here and the caller makes the fourth.
  for (unsigned i = 1; i < IoThreadCount(); ++i) threads.emplace_back(runLoop);
  runLoop();
  for (auto& t : threads) t.join();
  return Error{"the I/O loop stopped"};
}

}  // namespace kestrune::web
