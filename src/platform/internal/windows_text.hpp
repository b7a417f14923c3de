// Text helpers the Windows implementations share: UTF-8 to and from UTF-16, and one argument
// quoted for a command line as the C runtime parses it back. Used by *_windows.cpp files only.
//
// Thread-safety: free functions; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace platform::internal {

// Fails with kInvalidInput when `text` is not valid UTF-8.
[[nodiscard]] core::Result<std::wstring> Widen(std::string_view text);
// Invalid UTF-16 becomes the replacement character.
std::string Narrow(std::wstring_view text);
// Appends `argument` quoted where needed: when it is empty or holds white space or quotes;
// backslashes doubled only where they precede a quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument);

}  // namespace platform::internal
