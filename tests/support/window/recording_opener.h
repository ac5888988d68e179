// An Opener for tests: records every call that reaches it and answers with a chosen failure,
// starting nothing. open_url() applies the real opener's check first: a refused text is not
// recorded.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener/opener.h"

namespace opener {

class RecordingOpener final : public Opener {
 public:
  struct Call {
    std::string what;  // "open_url", "open_path" or "reveal"
    std::string target;
    bool operator==(const Call&) const = default;
  };

  // Every later call fails with this text (none: calls succeed).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return record("open_path", path.string());
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    return record("reveal", path.string());
  }

 protected:
  std::expected<void, std::string> launch_url(const std::string& url) override {
    return record("open_url", url);
  }

 private:
  std::expected<void, std::string> record(std::string what, std::string target) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(what), std::move(target)});
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
};

}  // namespace opener
