// One message from the game client on the pipe. A message that decodes has a method and parameters
// that are an object or null, whatever bytes the client sent.
#include "fuzz/fuzz_check.hpp"
#include "pipe/pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = pipes::DecodeRequest(fuzz::AsText(data, size));
  if (!request) {
    FUZZ_CHECK(!request.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(request->Params.is_object() || request->Params.is_null());
  return 0;
}
