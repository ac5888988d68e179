// The bodies of the launcher shell's own commands. Each works on the managed state; replies are
// JSON texts ("null" for commands without a result).
#pragma once

#include <string>
#include <string_view>

#include "launcher/flows/app_state.h"
#include "launcher/shell/error.h"
#include "launcher/shell/settings.h"
#include "platform/opener/opener.h"

namespace shell {

inline constexpr std::string_view kVersion = "0.3.0";
// Where the page would send a user whose system lacks its webview runtime (never on this
// platform): a page of our own update server.
std::string webview2_url();

// What the page needs for its first screen (version, platform, server base, test mode,
// settings, game state, folders). Runs the game-state query on the blocking pool.
Result<std::string> launcher_info(AppState& state);

// Shows the log file ("logs") or opens the game folder ("install") in the file manager.
Result<std::string> reveal(opener::Opener& opener, AppState& state, std::string_view what);

// Opens a link that the URL policy permits in the user's browser, as the serialisation of the
// parsed URL (a leading blank, a tab or a control character in the text never reaches the opener).
Result<std::string> open_external(opener::Opener& opener, AppState& state, std::string_view url);

// Saves the sanitised settings and makes them the settings in use; replies with them.
Result<std::string> save_settings(AppState& state, Settings settings);

// Asks a running download to stop.
Result<std::string> cancel_install(AppState& state);

// Writes one of the page's own log lines.
Result<std::string> frontend_log(AppState& state, std::string_view level, std::string_view message);

}  // namespace shell
