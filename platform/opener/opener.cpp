#include "platform/opener/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace opener {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// How long the file manager may take to answer, including being started by the bus.
constexpr int kShowItemsTimeoutMs = 10'000;

std::string io_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string file_uri(const std::filesystem::path& p) {
  GRef<GFile> file(g_file_new_for_path(p.c_str()));
  GString_ uri(g_file_get_uri(file.get()));
  return uri.get();
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    ErrorPtr err(raw);
    return std::unexpected(std::string(err ? err->message : "no application could be started"));
  }
  return {};
}

// Asks the session's file manager to show the item selected.
std::expected<void, std::string> show_items(const std::string& uri) {
  GError* raw = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!bus) return std::unexpected(std::string(ErrorPtr(raw)->message));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &raw);
  if (!reply) return std::unexpected(std::string(ErrorPtr(raw)->message));
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::expected<void, std::string> Opener::open_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  // Only a text that is already its own serialisation is handed on, so what the browser gets is
  // exactly what was checked here.
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") ||
      parsed->href() != url) {
    return std::unexpected(fmt::format("not an absolute http(s) URL: {}", text::quoted(url)));
  }
  return launch_url(parsed->href());
}

std::expected<void, std::string> SystemOpener::launch_url(const std::string& url) {
  return launch_uri(url);
}

std::expected<void, std::string> SystemOpener::open_path(const std::filesystem::path& path) {
  return launch_uri(file_uri(path));
}

std::expected<void, std::string> SystemOpener::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(io_text(ec));
  if (show_items(file_uri(canonical))) return {};
  // No file manager offers the service (or it failed): the folder that holds the item is the
  // next best thing.
  std::filesystem::path parent = canonical.parent_path();
  return launch_uri(file_uri(parent.empty() ? canonical : parent));
}

}  // namespace opener
