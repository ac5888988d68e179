#include "platform/webview/ipc.h"

#include <fmt/format.h>
#include <glib.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace webview {

namespace {

// The idle source's data is made on the thread that queues and used and freed on the window's
// thread: GLib hands the source over under its main context's lock, which ThreadSanitizer does
// not see in an uninstrumented GLib. The handover is told to it here, so that what our code does
// on either side is still checked.
void handing_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}
void taking_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<PageLink> PageLink::create(std::function<void(const std::string&)> evaluate) {
  return std::shared_ptr<PageLink>(new PageLink(std::move(evaluate)));
}

PageLink::PageLink(std::function<void(const std::string&)> evaluate)
    : evaluate_(std::move(evaluate)), context_(g_main_context_ref_thread_default()) {}

PageLink::~PageLink() { g_main_context_unref(static_cast<GMainContext*>(context_)); }

bool PageLink::send_script(uint64_t generation, std::string script) {
  std::lock_guard lock(mu_);
  if (closed_ || generation != generation_.load()) return false;
  queue_.emplace_back(Script{generation, std::move(script)});
  wake_locked();
  return true;
}

bool PageLink::post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.emplace_back(std::move(job));
  wake_locked();
  return true;
}

void PageLink::wake_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  // The idle source keeps the link alive until it has run; after close() it finds nothing to do.
  GSource* source = g_idle_source_new();
  auto* self = new std::shared_ptr<PageLink>(shared_from_this());
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        taking_over(self);
        (*static_cast<std::shared_ptr<PageLink>*>(self))->drain();
        return G_SOURCE_REMOVE;
      },
      self,
      [](gpointer self) {
        taking_over(self);
        delete static_cast<std::shared_ptr<PageLink>*>(self);
      });
  handing_over(self);
  g_source_attach(source, static_cast<GMainContext*>(context_));
  g_source_unref(source);
}

void PageLink::drain() {
  std::deque<std::variant<Script, std::function<void()>>> work;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (closed_) return;
    work.swap(queue_);
  }
  std::string batch;
  auto flush = [&] {
    if (batch.empty()) return;
    evaluate_(batch);
    batch.clear();
  };
  for (auto& item : work) {
    if (auto* script = std::get_if<Script>(&item)) {
      if (script->generation == generation_.load()) batch += script->text;
    } else {
      flush();
      std::get<std::function<void()>>(item)();
      // A job may have ended the App.
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
  }
  flush();
}

void PageLink::close() {
  std::deque<std::variant<Script, std::function<void()>>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
}

// ---------------------------------------------------------------------------------------------

std::string answer_script(uint64_t callback_id, bool ok, std::string_view json_text) {
  std::string s = fmt::format("window.__NORVA_IPC__.__answer({},{},", callback_id, ok);
  json::write_string(s, json_text);
  s += ");";
  return s;
}

std::string message_script(uint64_t channel_id, std::string_view json_text) {
  std::string s = fmt::format("window.__NORVA_IPC__.__message({},", channel_id);
  json::write_string(s, json_text);
  s += ");";
  return s;
}

std::string_view ipc_handler_name() { return "norvaIpc"; }
std::string_view ipc_world_name() { return "norva-bridge"; }

// The page's half of the contract. Answers and messages come back as JSON text inside a string
// literal and are parsed here, so a malformed answer rejects the call instead of breaking the
// script that carries it. A channel function that throws does not stop the messages after it:
// its exception is rethrown from a timer, where the console reports it.
//
// The page's own world cannot reach the message handler: it hands each message, as text, to the
// relay in the bridge world through an event on its window, which only scripts of the same
// document (and its same-origin frames) can dispatch.
std::string_view ipc_script() {
  return R"JS((function () {
  'use strict';
  if (window.__NORVA_IPC__) return;
  const target = window;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Message = CustomEvent;
  const stringify = JSON.stringify;
  const post = (message) => {
    dispatch.call(target, new Message('norva-ipc-message', { detail: stringify(message) }));
  };
  const pending = new Map();
  let nextCallbackId = 1;
  const ipc = {
    channels: {},
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const callbackId = nextCallbackId++;
        pending.set(callbackId, { resolve, reject });
        try {
          const text = stringify(args === undefined ? {} : args);
          const argsText = text === undefined ? '{}' : text;
          post({ kind: 'invoke', cmd: String(cmd), callbackId, args: argsText });
        } catch (e) {
          pending.delete(callbackId);
          reject(String(e));
        }
      });
    },
    startDragging() {
      post({ kind: 'drag' });
    },
  };
  Object.defineProperty(ipc, '__answer', {
    value(callbackId, ok, text) {
      const call = pending.get(callbackId);
      if (!call) return;
      pending.delete(callbackId);
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      (ok ? call.resolve : call.reject)(value);
    },
  });
  Object.defineProperty(ipc, '__message', {
    value(channelId, text) {
      const channels = ipc.channels;
      const fn = channels && typeof channels === 'object' ? channels[channelId] : undefined;
      if (typeof fn !== 'function') return;
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        return;
      }
      try {
        fn(value);
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    },
  });
  Object.defineProperty(window, '__NORVA_IPC__', { value: ipc, enumerable: false });
})();
)JS";
}

std::string_view ipc_relay_script() {
  return R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.norvaIpc;
  if (!handler) return;
  window.addEventListener('norva-ipc-message', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
})();
)JS";
}

// ---------------------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<PageLink> link, uint64_t generation, uint64_t callback_id)
    : link_(std::move(link)), generation_(generation), callback_id_(callback_id) {}

Responder::Responder(Responder&& other) noexcept
    : link_(std::move(other.link_)),
      generation_(other.generation_),
      callback_id_(other.callback_id_) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (link_) answer(false, "\"the command ended without an answer\"");
    link_ = std::move(other.link_);
    generation_ = other.generation_;
    callback_id_ = other.callback_id_;
  }
  return *this;
}

Responder::~Responder() {
  if (link_) answer(false, "\"the command ended without an answer\"");
}

void Responder::resolve(const json::Value& value) { answer(true, json::to_string(value)); }
void Responder::resolve_json(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject(const json::Value& value) { answer(false, json::to_string(value)); }
void Responder::reject_json(std::string json_text) { answer(false, std::move(json_text)); }

void Responder::answer(bool ok, std::string json_text) {
  if (!link_) return;
  std::shared_ptr<PageLink> link = std::move(link_);
  link_ = nullptr;
  link->send_script(generation_, answer_script(callback_id_, ok, json_text));
}

// ---------------------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<PageLink> link, uint64_t generation, uint64_t id)
    : link_(std::move(link)), generation_(generation), id_(id) {}

bool Channel::send(const json::Value& message) const { return send_json(json::to_string(message)); }

bool Channel::send_json(std::string json_text) const {
  if (!link_) return false;
  return link_->send_script(generation_, message_script(id_, json_text));
}

bool json_read(json::Reader& r, ChannelRef& out) {
  if (r.peek_token() != '{') return r.fail_invalid_type("a channel reference");
  json::Value v;
  if (!r.read(v)) return false;
  const json::Value* id = v.find("__channel");
  std::optional<uint64_t> n = id ? id->as_u64() : std::nullopt;
  if (!n || *n == 0) return r.fail_unpositioned("invalid value: map, expected a channel reference");
  out.id = *n;
  return true;
}

}  // namespace webview
