// How the command line shows a game update: a one-line bar redrawn in place on a terminal, plain
// lines elsewhere, and the texts both use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace cli {

// "0 B", "512 B", "1.5 KB", "20.0 MB", "3.21 GB" (1024 to the next unit).
std::string FormatBytes(std::int64_t bytes);
// "1 file", "2 files".
std::string CountFiles(std::int64_t count);
// "42s", "3m 05s", "2h 03m"; "--" when unknown (0 or less).
std::string FormatDuration(std::int64_t seconds);

// `text` as a terminal may show it: control characters (C0, DEL and the C1 range of UTF-8) are
// written out as \xNN or \u00NN, so a stored name can neither end a line nor steer the terminal.
std::string Printable(std::string_view text);

// `record` as its run's last line shows it once every file is in place: all bytes and all files,
// no speed or time left.
core::json::Value FinishedRecord(const core::json::Value& record);

// The line for one "download_progress" record (the page's record): files, bytes, speed and time
// left, made to fit `columns` characters when that is more than 0.
std::string ProgressLine(const core::json::Value& record, int columns);

}  // namespace cli
