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

  // Opens an absolute http or https URL in the default browser. The text must be the URL's own
  // serialisation (as url::Url::href() writes it): anything else (a path, another scheme, a text
  // with white space or control characters that a parser would trim or drop) is refused with
  // "not an absolute http(s) URL: {quoted text}" and nothing is started. Never opens a local file.
  std::expected<void, std::string> open_url(std::string_view url);

  // Opens a local file or folder with its default application.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

  // Shows the file or folder selected in the file manager. The path must exist (it is made
  // canonical first; failure: the file-system error's text). When no file manager offers to show
  // items, the parent folder is opened instead; fails only when that fails too.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;

 protected:
  // Starts the browser for a URL that open_url() accepted. Fails with the system's text when no
  // application can be started; it does not wait for the application.
  virtual std::expected<void, std::string> launch_url(const std::string& url) = 0;
};

// The real opener: GIO's default applications and the desktop's file-manager service on the
// session bus ("org.freedesktop.FileManager1", method "ShowItems"). Stateless; safe to call from
// any thread.
class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override;

 protected:
  std::expected<void, std::string> launch_url(const std::string& url) override;
};

}  // namespace opener
