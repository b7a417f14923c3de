/*
 * Decides from the text alone whether an address may go to the browser: the scheme in any letter
 * case, then what follows it, then a scan of all its bytes.
 */
#include "platform/open_path.hpp"

#include "core/text.hpp"

namespace platform {

core::Status CheckBrowserUrl(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    return core::EqualFold(url.substr(0, prefix.size()), prefix);
  };
  std::string_view rest;
  if (lower_prefix("https://")) {
    rest = url.substr(8);
  } else if (lower_prefix("http://")) {
    rest = url.substr(7);
  } else {
    return core::Fail("cannot open \"{}\": only http and https addresses are opened", url);
  }
  if (rest.empty() || rest.front() == '/') {
    return core::Fail("cannot open \"{}\": the address has no host", url);
  }
  // Unsigned, so that UTF-8 bytes such as 0xC3 count as 195; as negative values they would fall
  // below 0x20 and be refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return core::Fail("cannot open the address: it contains spaces or control characters");
    }
  }
  return core::Ok();
}

}  // namespace platform
