#include "platform/path_rules.hpp"

#include <array>

#include <fmt/format.h>

namespace platform {
namespace {

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The part before the first dot names the device: "nul.txt" and "com1.tar.gz" are devices too.
// The superscript digits ¹²³ count as digits after COM and LPT.
bool IsDeviceName(std::string_view element) {
  std::string stem;
  for (const char c : element.substr(0, element.find('.'))) stem += Upper(c);
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  if (stem.size() < 4 || (!stem.starts_with("COM") && !stem.starts_with("LPT"))) return false;
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::optional<std::string> PathElementProblem(std::string_view element, bool device_names) {
  if (element.find(':') != std::string_view::npos) {
    return fmt::format("\"{}\" names a drive or a stream", element);
  }
  if (!device_names) return std::nullopt;
  if (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
    return fmt::format("\"{}\" ends in a dot or a space", element);
  }
  if (IsDeviceName(element)) return fmt::format("\"{}\" names a device", element);
  return std::nullopt;
}

}  // namespace platform
