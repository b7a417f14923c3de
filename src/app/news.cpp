// The news list for the main screen.
#include "app/app.hpp"

namespace app {

core::Result<std::vector<news::NewsItem>> App::FetchNews() {
  // The news needs nothing of start-up: a launcher whose start-up stopped early still shows it.
  if (auto ready = RequireServices(not_ready::kGameUpdate)) return (*ready)->news->FetchNews();
  return MakeNewsService(settings_)->FetchNews();
}

}  // namespace app
