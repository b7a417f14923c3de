#include "core/emitter.hpp"

namespace core {

void EmitterSlot::Set(Emitter* emitter) {
  MutexLock lock(mu_);
  if (closed_) return;
  emitter_ = emitter;
  WaitIdle();
}

void EmitterSlot::Emit(std::string_view name, const json::Value& payload) {
  Emitter* emitter = nullptr;
  {
    MutexLock lock(mu_);
    if (emitter_ == nullptr) return;
    emitter = emitter_;
    ++in_flight_;
  }
  emitter->Emit(name, payload);
  MutexLock lock(mu_);
  if (--in_flight_ == 0) idle_.NotifyAll();
}

void EmitterSlot::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  emitter_ = nullptr;
  WaitIdle();
}

void EmitterSlot::WaitIdle() {
  idle_.Wait(mu_, [this] {
    mu_.AssertHeld();
    return in_flight_ == 0;
  });
}

}  // namespace core
