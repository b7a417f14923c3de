// Standard Base64 (RFC 4648 alphabet, "=" padding), strict on decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::base64 {

std::string Encode(std::string_view bytes);
// The decoded bytes, or nothing when the text is not canonical padded Base64.
std::optional<std::string> Decode(std::string_view text);

}  // namespace core::base64
