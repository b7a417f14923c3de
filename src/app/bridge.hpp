// The bridge dispatcher: one table of App's operations, each called by name with a JSON array of
// arguments. Both shells use it, so the page sees the same answers in either.
//
// Thread-safety: Dispatch may be called from many threads at once; App serialises what it must.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace app {

class App;

struct BridgeReply {
  enum class Kind {
    kResult,            // the operation succeeded; `result` holds its value (null for none)
    kError,             // the operation failed; `error` holds its message, exactly
    kUnknownOperation,  // no operation has that name
    kBadArguments,      // wrong number or types of arguments; `error` says which
  };
  Kind kind = Kind::kResult;
  core::json::Value result;
  std::string error;
};

BridgeReply Dispatch(App& app, std::string_view operation, const core::json::Value& arguments);

}  // namespace app
