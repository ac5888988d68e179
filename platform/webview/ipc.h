// Commands from the page and what goes back to it.
//
// The page calls `window.__NORVA_IPC__.invoke(cmd, args)` (the global is defined by a script
// that runs before any of the page's own in the application's own pages only, see ipc_script()). Each call reaches the command
// handler as an Invocation: the command's name, the argument object as JSON text, and a
// Responder that answers the page's promise once, from any thread. A call may carry per-call
// channels: an argument `{"__channel": N}` that Invocation::channel turns into a Channel, which
// sends JSON messages to the page's function `channels[N]`, in order, from any thread.
//
// Everything sent to the page travels through one queue to the main thread, so the page sees
// messages and answers in the order they were sent: the messages of a call always arrive before
// its answer when they were sent before it. What is sent for a page that has since been replaced
// (reloaded, navigated, its process gone) or after the App ended is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/json.h"

namespace webview {

// ---------------------------------------------------------------------------------------------
// The framework's own refusal texts.

// "Command {name} not found": the answer to a command that no handler took.
std::string command_not_found(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}": the reason for a missing member.
std::string missing_key(std::string_view command, std::string_view key);

// ---------------------------------------------------------------------------------------------
// The road to the page, shared by the App, its responders and channels. The App makes one per
// window; tests may drive one directly with a GLib main context and no window.

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // `evaluate` runs a script in the page; it is called only on the main thread, from drain().
  // Queued work is drained from the thread-default main context of the thread that created the
  // link (the GLib main loop), through an idle callback.
  static std::shared_ptr<PageLink> create(std::function<void(const std::string&)> evaluate);

  // Any thread. Queues a script for the page of `generation`. False when the App is gone or the
  // page has already been replaced (the script is dropped).
  bool send_script(uint64_t generation, std::string script);
  // Any thread. Queues a job for the main thread, in order with the scripts. False when the App
  // is gone.
  bool post(std::function<void()> job);
  // Any thread: the number of the page shown now.
  uint64_t generation() const { return generation_.load(); }

  // Main thread: the page was replaced; what was queued for the old one will be dropped.
  void new_page() { ++generation_; }
  // Main thread: runs what is queued (consecutive scripts of the current page as one script).
  void drain();
  // Main thread: drops what is queued and refuses everything later.
  void close();

 private:
  explicit PageLink(std::function<void(const std::string&)> evaluate);
  void wake_locked();

  struct Script {
    uint64_t generation;
    std::string text;
  };
  std::function<void(const std::string&)> evaluate_;
  void* context_ = nullptr;  // GMainContext*, referenced
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  std::deque<std::variant<Script, std::function<void()>>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;

 public:
  ~PageLink();
};

// The scripts that deliver an answer and a channel message to the injected global.
std::string answer_script(uint64_t callback_id, bool ok, std::string_view json_text);
std::string message_script(uint64_t channel_id, std::string_view json_text);

// The script run at document start in the main frame of the application's own pages (never in
// another origin's page or in any frame). It defines `window.__NORVA_IPC__` with
// `invoke(cmd, args)`, `channels` and `startDragging()`, and hands each message to the relay.
std::string_view ipc_script();
// The relay, run at the same moment in the script world named by ipc_world_name(): the only place
// where the script message handler named by ipc_handler_name() exists. The page's own world, other
// pages and frames cannot post to the handler.
std::string_view ipc_relay_script();
std::string_view ipc_handler_name();
std::string_view ipc_world_name();

// ---------------------------------------------------------------------------------------------
// Answers and channels.

// Answers one call of the page, once. Move-only; may be moved to and used on any thread. The
// first answer counts; later ones are ignored. A responder destroyed without an answer rejects
// the call with "the command ended without an answer", so the page never waits forever.
class Responder {
 public:
  Responder() = default;
  Responder(std::shared_ptr<PageLink> link, uint64_t generation, uint64_t callback_id);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The page's promise resolves with the value.
  void resolve(const json::Value& value);
  // The same with already-written JSON text (e.g. json::to_string of a record).
  void resolve_json(std::string json_text);
  // The page's promise rejects with the value (an error object, or a refusal string).
  void reject(const json::Value& value);
  void reject_json(std::string json_text);

  // True once answered (or for a default-constructed or moved-from responder).
  bool answered() const { return link_ == nullptr; }

 private:
  void answer(bool ok, std::string json_text);
  std::shared_ptr<PageLink> link_;
  uint64_t generation_ = 0;
  uint64_t callback_id_ = 0;
};

// A per-call channel to one function of the page. Copyable; every copy sends to the same page
// function; safe from any thread. Messages arrive in the order of the send calls.
class Channel {
 public:
  Channel(std::shared_ptr<PageLink> link, uint64_t generation, uint64_t id);

  // Sends a message (the page's function receives it as a parsed value). False when it was
  // dropped because the page or the App is gone; the caller may ignore that.
  bool send(const json::Value& message) const;
  bool send_json(std::string json_text) const;

  uint64_t id() const { return id_; }

 private:
  std::shared_ptr<PageLink> link_;
  uint64_t generation_;
  uint64_t id_;
};

// The page's reference to one of its channels, as it appears among the arguments:
// {"__channel": N} with N a positive integer.
struct ChannelRef {
  uint64_t id = 0;
};
// Reads a ChannelRef; anything else fails with "invalid type: …, expected a channel reference".
bool json_read(json::Reader& r, ChannelRef& out);

// One call of a command by the page.
struct Invocation {
  std::string command;    // exact, as the page gave it
  std::string args_json;  // the argument object, as the page wrote it ("{}" when it gave none)
  Responder responder;

  // The channel the reference names, bound to the page that made this call.
  Channel channel(ChannelRef ref) const { return Channel(link, generation, ref.id); }

  std::shared_ptr<PageLink> link;
  uint64_t generation = 0;
};

// Decodes the argument `key` of an invocation as T (any type json::parse reads, ChannelRef
// included). Refuses with the text of invalid_args(): the reason is missing_key() for a missing
// member, else the JSON reader's message (without a position). Members not asked for are skipped;
// a reading error inside one of them names that member (a string the reader cannot hold in
// `message` refuses `message`, whichever argument was asked for); an error outside every member
// (not an object, trailing characters) names `key`.
template <class T>
std::expected<T, std::string> arg(const Invocation& inv, std::string_view key);

// The same over an argument object already read (to read several arguments with one parse).
template <class T>
std::expected<T, std::string> arg(const json::Value& args, std::string_view command,
                                  std::string_view key) {
  const json::Value* member = args.find(key);
  if (member == nullptr)
    return std::unexpected(invalid_args(key, command, missing_key(command, key)));
  auto v = json::parse<T>(json::to_string(*member));
  if (!v) return std::unexpected(invalid_args(key, command, v.error().message));
  return std::move(*v);
}

template <class T>
std::expected<T, std::string> arg(const Invocation& inv, std::string_view key) {
  json::Reader r(inv.args_json);
  std::optional<T> found;  // a key given twice: the later value counts
  std::string at(key);     // the member that a reading error lies in
  bool read = r.read_members([&](const std::string& member) {
    at = member;
    if (member == key) {
      T value{};
      if (!r.read(value)) return false;
      found = std::move(value);
    } else if (!r.skip()) {
      return false;
    }
    at = key;
    return true;
  }) && r.end();
  if (!read) return std::unexpected(invalid_args(at, inv.command, r.error().message));
  if (!found) return std::unexpected(invalid_args(key, inv.command, missing_key(inv.command, key)));
  return std::move(*found);
}

}  // namespace webview
