// Start-up: the application, its setup and the managed state.
#pragma once

#include <memory>

#include "launcher/flows/app_state.h"
#include "launcher/shell/error.h"
#include "platform/webview/app.h"

namespace run {

// Runs the launcher until its window closes or it is told to exit; returns the exit code.
int run(int argc, char** argv);

// The setup hook: per-user folders, log, test base, start-up lines, game store, HTTP client,
// settings, and the managed state, in that order. Fails when the home directory cannot be
// determined (before anything is logged) or the HTTP client cannot be built.
Result<std::shared_ptr<AppState>> setup(const std::shared_ptr<tasks::Runtime>& runtime);

// The built-in key that integrity manifests must be signed with.
integrity::PublicKey public_key();

}  // namespace run
