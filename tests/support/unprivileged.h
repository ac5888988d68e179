// Permission checks that hold also when the suite runs as root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Runs `body` where permission bits apply: as the unprivileged user nobody (user and group
// 65534) in a child process when this process runs as root, else right here. Returns what
// `body` returned, or a text that says why the child returned nothing. The child ends without
// running this process's exit handlers; `body` cleans up what it made itself.
std::string run_unprivileged(const std::function<std::string()>& body);

// Adds read and search rights for everyone to `folder` and to every folder above it, so that
// the unprivileged user reaches what lies below.
void open_to_everyone(const std::filesystem::path& folder);

}  // namespace test_support
