// The bridge dispatcher: one table of App's operations, each called by name with a JSON array of
// arguments. Both shells use it, so the page sees the same answers in either.
//
// Thread-safety: Dispatch may be called from many threads at once; App serialises what it must.
#pragma once

#include <string_view>

#include "app/bind.hpp"
#include "core/json.hpp"

namespace app {

class App;

// Runs the operation with its arguments; an error it answers is logged here, once, with the
// operation's name.
BridgeReply Dispatch(App& app, std::string_view operation, const core::json::Value& arguments);
// Whether the table has that operation.
bool HasOperation(std::string_view operation);

}  // namespace app
