// The system's check of a program's code signature (Authenticode on Windows), for a program the
// launcher downloads and runs with its administrator rights.
//
// Thread-safety: free function; call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace platform {

// Ok when `program` carries a valid signature, trusted by the system, whose signer's name is
// `signer` exactly. Fails on systems without such signatures.
[[nodiscard]] core::Status VerifySignedBy(const std::filesystem::path& program,
                                          std::string_view signer);

}  // namespace platform
