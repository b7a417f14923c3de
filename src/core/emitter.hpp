// How services send events to the page: a name and one JSON payload. App hands the services an
// Emitter at DOM-ready; before that they emit nothing.
//
// Thread-safety: implementations must accept Emit from any thread.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace core {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers the payload to every listener the page has for `name`; never fails.
  virtual void Emit(std::string_view name, const json::Value& payload) = 0;
};

}  // namespace core
