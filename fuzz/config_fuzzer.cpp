// config.json as the player's disk may hold it: any text. Reading never crashes, and a record that
// was read writes back to a text that reads as the same record (tokens left out: sealing them
// needs the per-user key, which a fuzz run must not touch).
#include "config/config.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = config::Decode(fuzz::AsText(data, size));
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  for (config::Account& account : config->Accounts) account.RefreshToken.clear();
  auto text = config::Encode(*config);
  FUZZ_CHECK(text.has_value());
  auto again = config::Decode(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);

  // The record's own operations on whatever was read.
  (void)config->GetActiveAccount();
  if (!config->Accounts.empty()) {
    const std::string id = config->Accounts.front().ID;
    FUZZ_CHECK(config->SetActiveAccount(id).has_value());
    FUZZ_CHECK(config->RemoveAccount(id).has_value());
  }
  return 0;
}
