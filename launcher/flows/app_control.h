// What the flows and the commands may ask of the running application: minimise its window, end
// it, open links and folders. Start-up hands them the window's own handle behind this interface;
// tests hand them one that records the calls, without a window.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/opener/opener.h"

namespace flow {

class AppControl {
 public:
  virtual ~AppControl() = default;
  // Minimises the window with this label. Fails with "window `{label}` not found" for a label
  // that names no window. Any thread.
  virtual std::expected<void, std::string> minimize_window(std::string_view label) = 0;
  // Ends the application with this exit code. Any thread.
  virtual void exit(int code) = 0;
  // The opener of links, folders and reveals.
  virtual opener::Opener& opener() = 0;
};

}  // namespace flow
