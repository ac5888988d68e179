// Permission checks that hold also when the suite runs as root, and runs without threads.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Runs `body` where permission bits apply: as the unprivileged user nobody (user and group
// 65534) in a child process when this process runs as root, else right here. Returns what
// `body` returned, or a text that says why the child returned nothing ("the child threw: {}"
// for an exception that left it). The child ends without running this process's exit
// handlers; `body` cleans up what it made itself.
std::string run_unprivileged(const std::function<std::string()>& body);

// Runs `body` always in a child process, as the user nobody when this process runs as root,
// else as this user; otherwise as run_unprivileged. A child may forbid itself new threads.
std::string run_in_child(const std::function<std::string()>& body);

// In a child of run_in_child: from now on no thread or process can be started (the user's
// process limit becomes none; it binds only an unprivileged user). False when it cannot be set.
bool forbid_new_threads();

// Adds read and search rights for everyone to `folder` and to every folder above it, so that
// the unprivileged user reaches what lies below.
void open_to_everyone(const std::filesystem::path& folder);

// Makes the unprivileged user of run_unprivileged the owner of `folder` and of everything below
// it, links themselves included, when this process runs as root (otherwise the body runs as this
// user, who owns them already), so that only the permission bits a test takes away stop it.
// False when an owner cannot be changed.
bool hand_to_unprivileged(const std::filesystem::path& folder);

}  // namespace test_support
