// File helpers that never leave half a file behind.
//
// Thread-safety: free functions; two writers of the same path must be serialised by the caller
// (each still leaves one complete file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace core::fs {

// The whole file. The error carries the system's message ("no such file or directory").
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers see the old content or the new, never a part. The temporary file is removed
// when any step fails. New files get mode 0644 (less the umask); `owner_only` gives 0600 instead
// (for keys and tokens; ignored on Windows).
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                       bool owner_only = false);

// The system's message for an errno value, as an Error with a matching code.
Error errno_error(int error_number);
Error error_from(const std::error_code& ec);

}  // namespace core::fs
