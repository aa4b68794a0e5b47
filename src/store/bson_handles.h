// Ownership of libbson and libmongoc handles.
//
// One deleter and one unique_ptr alias per C handle, so that no error path
// frees anything by hand. A document we own (Bson) and one we only look at
// (BsonView) are different types: a view never outlives the cursor or reply
// it came from, and nothing can destroy it by mistake. A client taken from
// the pool goes back to it when its PooledClient is destroyed. The driver's
// global state (mongoc_init/mongoc_cleanup) belongs to one Driver object.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <utility>

#include "core/result.h"

namespace kestrune::store {

// --- deleters and aliases ---

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
struct StrvDeleter {
  void operator()(char** p) const { bson_strfreev(p); }
};
struct BsonDeleter {
  void operator()(bson_t* p) const { bson_destroy(p); }
};

using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using StrvPtr = std::unique_ptr<char*, StrvDeleter>;
// bson_t is declared over-aligned; only pointers to it are held here, so the
// alignment attribute that a template argument drops does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
#pragma GCC diagnostic pop

// --- documents ---

// A document someone else owns (a cursor's current document, a reply).
class BsonView {
 public:
  explicit BsonView(const bson_t* doc) : doc_(doc) {}
  const bson_t* get() const { return doc_; }

 private:
  const bson_t* doc_;
};

// A document we own: heap-allocated by bson_new, freed on destruction.
class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  Bson(Bson&&) noexcept = default;
  Bson& operator=(Bson&&) noexcept = default;

  bson_t* get() { return doc_.get(); }
  const bson_t* get() const { return doc_.get(); }
  BsonView view() const { return BsonView(doc_.get()); }

 private:
  BsonPtr doc_;
};

// A reply filled in by a driver call. The driver initialises the document
// even when the call fails, so it is always destroyed.
class BsonReply {
 public:
  BsonReply() { bson_init(&doc_); }
  ~BsonReply() { bson_destroy(&doc_); }
  BsonReply(const BsonReply&) = delete;
  BsonReply& operator=(const BsonReply&) = delete;

  // For the driver to fill in; whatever it held before is released.
  bson_t* out() {
    bson_destroy(&doc_);
    return &doc_;
  }
  BsonView view() const { return BsonView(&doc_); }

 private:
  bson_t doc_;
};

// --- errors ---

// The one place where a driver error becomes our Error.
inline Error FromDriverError(const bson_error_t& e) {
  if (e.message[0] == '\0') return Error{"MongoDB request failed (domain " + std::to_string(e.domain) +
                                         ", code " + std::to_string(e.code) + ")"};
  return Error{e.message};
}

// --- clients ---

// A client borrowed from the pool and returned to it on destruction.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() {
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// --- the driver itself ---

// mongoc_init on construction, mongoc_cleanup on destruction. Shared: every
// Mongo holds a reference, and so does a process-wide holder, so the driver
// is set up once and cleaned up only after the last user is gone.
class Driver {
 public:
  static std::shared_ptr<Driver> Acquire();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

 private:
  Driver();
};

}  // namespace kestrune::store
