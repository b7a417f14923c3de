/*
 * Turns a progress record and plain numbers into the texts the command line prints. ProgressLine
 * reads the record through Field and Flag, which give 0 or false for an absent or mistyped key, so
 * an incomplete record still makes a line. It passes the figures through FormatBytes and
 * FormatDuration and fits a bar into the columns left over. FinishedRecord prepares a record that
 * ProgressLine then ends with "done". Nothing here keeps state.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace cli {
namespace {

// How many tries the engine makes at one file.
constexpr std::int64_t kMaxAttempts = 4;

std::int64_t Field(const core::json::Value& record, const char* name) {
  if (!record.is_object() || !record.contains(name) || !record[name].is_number()) return 0;
  return record[name].get<std::int64_t>();
}

bool Flag(const core::json::Value& record, const char* name) {
  return record.is_object() && record.contains(name) && record[name].is_boolean() &&
         record[name].get<bool>();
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
  // By the value as printed: 1023.96 KB would print as "1024.0 KB".
  while (value >= 1023.95 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // Two decimals below 10, one from there on: 1536 bytes give "1.50 KB" and 20971520 give "20.0
  // MB".
  return value < 10.0 ? fmt::format("{:.2f} {}", value, kUnits[unit])
                      : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string CountFiles(std::int64_t count) {
  return count == 1 ? "1 file" : fmt::format("{} files", count);
}

std::string FormatDuration(std::int64_t seconds) {
  if (seconds <= 0) return "--";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {:02}m", seconds / 3600, seconds % 3600 / 60);
}

core::json::Value FinishedRecord(const core::json::Value& record) {
  core::json::Value done = record;
  if (!done.is_object()) return done;
  // Totals are read from the untouched input, and "finished" makes ProgressLine print "done" ahead
  // of any stall or speed.
  done["downloaded_bytes"] = Field(record, "total_bytes");
  done["file_index"] = Field(record, "total_files");
  done["speed"] = 0;
  done["eta"] = 0;
  done["stalled"] = false;
  done["finished"] = true;
  return done;
}

std::string ProgressLine(const core::json::Value& record, int columns) {
  const std::int64_t done = Field(record, "downloaded_bytes");
  const std::int64_t total = Field(record, "total_bytes");
  // A total of 0 gives 0% instead of a division by zero.
  const int percent =
      total > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / total, 100)) : 0;
  // While nothing arrives there is no speed and no time left to speak of.
  const std::string pace =
      Flag(record, "finished") ? std::string("done")
      : Flag(record, "stalled")
          ? fmt::format("connection lost, try {} of {}",
                        std::clamp<std::int64_t>(Field(record, "attempt"), 1, kMaxAttempts),
                        kMaxAttempts)
          : fmt::format("{}/s  {} left", FormatBytes(Field(record, "speed")),
                        FormatDuration(Field(record, "eta")));
  const std::string figures =
      fmt::format("{:3}% files {}/{}  {} / {}  {}", percent, Field(record, "file_index"),
                  Field(record, "total_files"), FormatBytes(done), FormatBytes(total), pace);
  // ShowProgress passes 0 for plain lines, which are neither cut nor given a bar.
  if (columns <= 0) return figures;
  // A bar in what is left of the line, when that is worth one.
  const int room = columns - 1 - static_cast<int>(figures.size()) - 3;
  // One column stays free, and three go to the brackets and the space. With 80 columns and 50
  // characters of figures, 26 remain for the bar.
  if (room < 10) return figures.substr(0, static_cast<std::size_t>(std::max(columns - 1, 0)));
  const int width = std::min(room, 40);
  // Rounds down, so the bar is full only at 100%: 40 cells at 37% fill 14.
  const int filled = width * percent / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "] " + figures;
}

}  // namespace cli
