// Text helpers.
#pragma once

#include <string_view>

namespace core {

// Whether two UTF-8 texts are equal under simple Unicode case folding ("Ärger" == "äRGER").
// Invalid UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace core
