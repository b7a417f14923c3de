// The API's answers: the body of a sign-in, a refresh or a game-token answer, and of a failed one.
// Reading never crashes; a failure is an error with a message, and the error of a failed answer is
// never empty. Whatever a failed answer's body says, only a 401 reads as a refused token (the one
// failure that signs an account out).
#include "auth/auth.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  if (auto login = auth::DecodeLoginResponse(body); !login) {
    FUZZ_CHECK(!login.error().message().empty());
  }
  if (auto tokens = auth::DecodeRefreshResponse(body); !tokens) {
    FUZZ_CHECK(!tokens.error().message().empty());
  }
  if (auto token = auth::DecodePlayResponse(body); !token) {
    FUZZ_CHECK(!token.error().message().empty());
  }
  // The statuses the client tells apart, and one it does not.
  for (long status : {400L, 401L, 403L, 429L, 500L, 502L}) {
    const core::Error error = auth::HandleErrorResponse(status, body);
    FUZZ_CHECK(!error.message().empty());
    FUZZ_CHECK(error.is(core::ErrorCode::kUnauthenticated) == (status == 401));
  }
  (void)auth::ParseRFC3339(body);
  return 0;
}
