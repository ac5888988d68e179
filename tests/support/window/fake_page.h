// A page without a window, for calling commands the way the real page does: it hands out
// invocations with their responders and channels, and reads back what the native side sent
// (answers and channel messages) by running the main context of the thread that created it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/webview/ipc.h"
#include "tests/support/eventually.h"

namespace test_support {

class FakePage {
 public:
  FakePage();
  ~FakePage();
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  struct Answer {
    bool ok = false;
    json::Value value;  // the reply, the error object, or the refusal text
  };

  // A call of `command` with the argument object `args_json`. Its answer is read with answer().
  webview::Invocation invoke(const std::string& command, const std::string& args_json = "{}");
  // The id of the invocation handed out last.
  uint64_t last_call() const { return next_call_ - 1; }
  // A new channel id; channel_arg(id) is the argument value that names it.
  uint64_t new_channel() { return next_channel_++; }
  static std::string channel_arg(uint64_t id);

  // Runs the main context until the call's answer has arrived, or `timeout` passed (a hang).
  std::optional<Answer> answer(uint64_t call, std::chrono::milliseconds timeout = kPatience);
  // The messages received on a channel so far, in order (runs pending work first).
  std::vector<json::Value> messages(uint64_t channel);
  // Runs the pending work of the main context once.
  void pump();

  // Every script the native side sent, in order.
  const std::vector<std::string>& scripts() const { return scripts_; }

 private:
  void take(const std::string& batch);

  std::shared_ptr<webview::PageLink> link_;
  uint64_t next_call_ = 1;
  uint64_t next_channel_ = 1;
  std::vector<std::string> scripts_;
  std::map<uint64_t, Answer> answers_;
  std::map<uint64_t, std::vector<json::Value>> messages_;
};

}  // namespace test_support
