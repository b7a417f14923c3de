// How services send events to the page: a name and one JSON payload. App hands the services an
// Emitter at DOM-ready; before that they emit nothing.
//
// The contract, both ways:
// - an Emitter never blocks for long (it queues or writes to a socket with a bounded wait) and
//   never calls back into the service that emits: a listener's answer comes back through the
//   bridge on another thread;
// - a service emits no event while it holds one of its own locks, so an Emitter that does take a
//   lock of its own cannot deadlock against it. EmitterSlot keeps this for a service.
//
// Thread-safety: implementations must accept Emit from any thread.
#pragma once

#include <string_view>

#include "core/json.hpp"
#include "core/mutex.hpp"

namespace core {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers the payload to every listener the page has for `name`; never fails.
  virtual void Emit(std::string_view name, const json::Value& payload) = 0;
};

// A service's emitter, set and cleared from any thread. Emit holds no lock while it calls the
// emitter; Set and Close wait for the calls in flight, so once they return the old emitter is
// never called again and may be destroyed. Neither may be called from inside Emit.
class EmitterSlot {
 public:
  // nullptr switches events off. Ignored once closed.
  void Set(Emitter* emitter) EXCLUDES(mu_);
  // Does nothing while no emitter is set.
  void Emit(std::string_view name, const json::Value& payload) EXCLUDES(mu_);
  // Forgets the emitter for good.
  void Close() EXCLUDES(mu_);

 private:
  void WaitIdle() REQUIRES(mu_);

  Mutex mu_;
  CondVar idle_;
  Emitter* emitter_ GUARDED_BY(mu_) = nullptr;
  int in_flight_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace core
