#include "tests/support/window/fake_page.h"

#include <glib.h>

#include <string_view>

namespace test_support {

namespace {

// Reads one JSON string literal at s[pos] and moves pos past it.
std::optional<std::string> string_literal(std::string_view s, size_t& pos) {
  json::Reader r(s.substr(pos));
  std::string out;
  if (!r.read(out)) return std::nullopt;
  // Find where the literal ended: scan for the closing quote, skipping escapes.
  size_t i = pos + 1;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  pos = i + 1;
  return out;
}

}  // namespace

FakePage::FakePage() {
  link_ = webview::PageLink::create([this](const std::string& batch) { take(batch); });
}

FakePage::~FakePage() { link_->close(); }

std::string FakePage::channel_arg(uint64_t id) { return R"({"__channel":)" + std::to_string(id) + "}"; }

webview::Invocation FakePage::invoke(const std::string& command, const std::string& args_json) {
  webview::Invocation inv;
  inv.command = command;
  inv.args_json = args_json;
  inv.link = link_;
  inv.generation = link_->generation();
  inv.responder = webview::Responder(link_, inv.generation, next_call_++);
  return inv;
}

void FakePage::take(const std::string& batch) {
  // The batch is a sequence of "window.__NORVA_IPC__.__answer(id,ok,"json");" and
  // "window.__NORVA_IPC__.__message(id,"json");" statements.
  static constexpr std::string_view kAnswer = "window.__NORVA_IPC__.__answer(";
  static constexpr std::string_view kMessage = "window.__NORVA_IPC__.__message(";
  std::string_view s = batch;
  size_t pos = 0;
  while (pos < s.size()) {
    bool is_answer = s.substr(pos).starts_with(kAnswer);
    bool is_message = s.substr(pos).starts_with(kMessage);
    if (!is_answer && !is_message) break;
    scripts_.emplace_back(s.substr(pos, s.find(");", pos) - pos + 2));
    pos += is_answer ? kAnswer.size() : kMessage.size();
    uint64_t id = std::stoull(std::string(s.substr(pos, s.find(',', pos) - pos)));
    pos = s.find(',', pos) + 1;
    bool ok = true;
    if (is_answer) {
      ok = s.substr(pos).starts_with("true");
      pos = s.find(',', pos) + 1;
    }
    auto text = string_literal(s, pos);
    json::Value value;
    if (text) {
      auto parsed = json::parse<json::Value>(*text);
      if (parsed) value = std::move(*parsed);
    }
    if (is_answer) {
      answers_[id] = Answer{ok, std::move(value)};
    } else {
      messages_[id].push_back(std::move(value));
    }
    pos = s.find(");", pos);
    if (pos == std::string_view::npos) break;
    pos += 2;
  }
}

void FakePage::pump() {
  GMainContext* ctx = g_main_context_ref_thread_default();
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_unref(ctx);
}

std::optional<FakePage::Answer> FakePage::answer(uint64_t call, std::chrono::milliseconds timeout) {
  eventually(
      [&] {
        pump();
        return answers_.contains(call);
      },
      timeout);
  auto it = answers_.find(call);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

std::vector<json::Value> FakePage::messages(uint64_t channel) {
  pump();
  return messages_[channel];
}

}  // namespace test_support
