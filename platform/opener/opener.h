// Opening links and files with the user's default applications, and showing a file in the file
// manager. Behind an interface so that tests of the commands can record calls instead of
// starting programs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace opener {

class Opener {
 public:
  virtual ~Opener() = default;

  // Opens a URL (anything with a scheme, e.g. "https://…", "mailto:…") or a local path with the
  // default application for it. The path is taken as given (relative to the working folder).
  // Fails with the system's text when no application can be started; it does not wait for the
  // application.
  virtual std::expected<void, std::string> open(std::string_view path_or_url) = 0;

  // Shows the file or folder selected in the file manager. The path must exist (it is made
  // canonical first; failure: the file-system error's text). When no file manager offers to show
  // items, the parent folder is opened instead; fails only when that fails too.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The real opener: GIO's default applications and the desktop's file-manager service on the
// session bus ("org.freedesktop.FileManager1", method "ShowItems"). Stateless; safe to call from
// any thread.
class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view path_or_url) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;
};

}  // namespace opener
