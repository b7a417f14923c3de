#include "cli/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace cli {
namespace {

std::int64_t Field(const core::json::Value& record, const char* name) {
  if (!record.is_object() || !record.contains(name) || !record[name].is_number()) return 0;
  return record[name].get<std::int64_t>();
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", std::max<std::int64_t>(bytes, 0));
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return value < 10.0 ? fmt::format("{:.2f} {}", value, kUnits[unit])
                      : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds <= 0) return "--";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {:02}m", seconds / 3600, seconds % 3600 / 60);
}

std::string ProgressLine(const core::json::Value& record, int columns) {
  const std::int64_t done = Field(record, "downloaded_bytes");
  const std::int64_t total = Field(record, "total_bytes");
  const int percent =
      total > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / total, 100)) : 0;
  const std::string figures =
      fmt::format("{:3}% files {}/{}  {} / {}  {}/s  {} left", percent, Field(record, "file_index"),
                  Field(record, "total_files"), FormatBytes(done), FormatBytes(total),
                  FormatBytes(Field(record, "speed")), FormatDuration(Field(record, "eta")));
  if (columns <= 0) return figures;
  // A bar in what is left of the line, when that is worth one.
  const int room = columns - 1 - static_cast<int>(figures.size()) - 3;
  if (room < 10) return figures.substr(0, static_cast<std::size_t>(std::max(columns - 1, 0)));
  const int width = std::min(room, 40);
  const int filled = width * percent / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "] " + figures;
}

}  // namespace cli
