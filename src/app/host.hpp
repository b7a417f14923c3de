// Host: what the launcher's own code may ask of the shell that hosts the page (the "shell context"
// handed to the start-up hook): events, dialogs and quit. The desktop window and browser mode
// implement it; tests use a recording fake. It lives beside App so that App never depends on a
// concrete shell.
//
// Thread-safety: every operation may be called from any thread; implementations marshal to their
// own UI thread where needed.
#pragma once

#include <string>
#include <string_view>

#include "core/emitter.hpp"
#include "core/error.hpp"

namespace app {

enum class DialogKind { kQuestion, kError };

class Host : public core::Emitter {
 public:
  // A modal message box. A question offers Yes and No; the result is the label of the button
  // pressed ("Yes" or "No"; "Ok" for an error box), or an error if the box cannot be shown.
  [[nodiscard]] virtual core::Result<std::string> MessageDialog(DialogKind kind,
                                                                std::string_view title,
                                                                std::string_view message) = 0;
  // The folder picker: the chosen folder's full path, "" when the user cancels, or an error.
  [[nodiscard]] virtual core::Result<std::string> DirectoryDialog(std::string_view start,
                                                                  std::string_view title) = 0;
  // Ends the application in order: the window closes, beforeClose and shutdown run, Run returns.
  virtual void Quit() = 0;
};

}  // namespace app
