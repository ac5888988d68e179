#include "launcher/app/commands.h"

#include <functional>
#include <string_view>

#include "launcher/app/shell_commands.h"
#include "launcher/server/catalogue.h"
#include "launcher/store/installed.h"

namespace commands {

namespace {

using Reply = Result<std::string>;
using ResponderPtr = std::shared_ptr<webview::Responder>;

void answer(webview::Responder& r, const Reply& out) {
  if (out) {
    r.resolve_json(*out);
  } else {
    r.reject(out.error().serialize());
  }
}

// Decodes one argument, or answers the call with the framework's refusal text.
template <class T>
std::optional<T> decode(const webview::Invocation& inv, webview::Responder& r, std::string_view key) {
  auto v = webview::arg<T>(inv, key);
  if (!v) {
    r.reject(json::Value(v.error()));
    return std::nullopt;
  }
  return std::move(*v);
}

template <class T>
Reply as_json(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return json::to_string(*r);
}

// A task that fails to complete, or never starts, is "err.internal" with the runtime's text.
Reply task_failure(const std::string& text) { return std::unexpected(LError::make("err.internal", text)); }

Reply detect_installed(AppState& state) {
  auto done = state.ctx.runtime->spawn_blocking([store = state.ctx.store] { return game_state(*store); }).wait();
  if (!done) return task_failure(done.error());
  return done->to_json();
}

Reply cleanup_legacy(AppState& state, flow::AppControl& app) {
  auto found = state.ctx.runtime->spawn_blocking([] { return install::find_legacy_install(); }).wait();
  if (!found) return task_failure(found.error());
  if (!*found) return std::string("true");
  auto removed = state.ctx.runtime
                     ->spawn_blocking([legacy = **found, logger = state.logger] {
                       return install::cleanup_legacy(legacy, [logger](std::string_view line) {
                         logger->log("INFO", line);
                       });
                     })
                     .wait();
  if (!removed) return task_failure(removed.error());
  if (!*removed) return std::unexpected(removed->error());
  if (**removed) return std::string("true");
  (void)app.opener().reveal((*found)->path);
  return std::string("false");
}

Reply fetch_remote(AppState& state) {
  catalogue::CataloguePaths paths{state.manifest_cache, state.news_cache};
  return catalogue::fetch_remote(paths, state.ctx.base, *state.ctx.client,
                                 [logger = state.logger](std::string_view line) { logger->log("INFO", line); })
      .serialize();
}

}  // namespace

flow::ProgressFn progress_fn(webview::Channel channel) {
  return [channel = std::move(channel)](const Progress& p) { (void)channel.send_json(p.serialize()); };
}

bool invoke_handler(webview::Invocation& inv, const std::shared_ptr<AppState>& state,
                    const std::shared_ptr<flow::AppControl>& app) {
  const std::string& cmd = inv.command;
  webview::Responder& r = inv.responder;

  // Commands that run on the main thread, to their end, before the page's next call.
  if (cmd == "save_settings") {
    if (auto settings = decode<Settings>(inv, r, "settings")) answer(r, shell::save_settings(*state, *settings));
    return true;
  }
  if (cmd == "cancel_install") {
    answer(r, shell::cancel_install(*state));
    return true;
  }
  if (cmd == "frontend_log") {
    auto level = decode<std::string>(inv, r, "level");
    if (!level) return true;
    auto message = decode<std::string>(inv, r, "message");
    if (!message) return true;
    answer(r, shell::frontend_log(*state, *level, *message));
    return true;
  }
  if (cmd == "open_external") {
    if (auto u = decode<std::string>(inv, r, "url")) answer(r, shell::open_external(app->opener(), *state, *u));
    return true;
  }

  // Commands that run as tasks: each decodes its arguments and answers when it ends.
  using Body = std::function<void(webview::Invocation&, webview::Responder&)>;
  Body body;
  if (cmd == "launcher_info") {
    body = [state](webview::Invocation&, webview::Responder& rr) { answer(rr, shell::launcher_info(*state)); };
  } else if (cmd == "fetch_remote") {
    body = [state](webview::Invocation&, webview::Responder& rr) { answer(rr, fetch_remote(*state)); };
  } else if (cmd == "detect_installed") {
    body = [state](webview::Invocation&, webview::Responder& rr) { answer(rr, detect_installed(*state)); };
  } else if (cmd == "cleanup_legacy") {
    body = [state, app](webview::Invocation&, webview::Responder& rr) { answer(rr, cleanup_legacy(*state, *app)); };
  } else if (cmd == "reveal") {
    body = [state, app](webview::Invocation& i, webview::Responder& rr) {
      if (auto what = decode<std::string>(i, rr, "what")) answer(rr, shell::reveal(app->opener(), *state, *what));
    };
  } else if (cmd == "install_game" || cmd == "repair_game" || cmd == "launch_game") {
    body = [state, app, cmd](webview::Invocation& i, webview::Responder& rr) {
      auto ref = decode<webview::ChannelRef>(i, rr, "onProgress");
      if (!ref) return;
      flow::ProgressFn progress = progress_fn(i.channel(*ref));
      if (cmd == "install_game") {
        answer(rr, as_json(flow::run_exclusive<Installed>(*state, "install", [&] {
                 return flow::install_game(*state, progress);
               })));
      } else if (cmd == "repair_game") {
        answer(rr, as_json(flow::run_exclusive<Installed>(*state, "repair", [&] {
                 return flow::repair_game(*state, progress);
               })));
      } else {
        auto launched = flow::run_exclusive<flow::LaunchResult>(*state, "launch", [&] {
          return flow::launch_game(app, *state, progress);
        });
        answer(rr, launched ? Reply(launched->serialize()) : Reply(std::unexpected(launched.error())));
      }
    };
  } else {
    return false;
  }

  auto shared = std::make_shared<webview::Invocation>(std::move(inv));
  tasks::Future<void> task = state->ctx.runtime->spawn([shared, body = std::move(body)] { body(*shared, shared->responder); });
  // A task that the runtime refused (no thread could start for it) has ended before it began and
  // never runs: the call is answered here. A task that has ended is done with the responder.
  if (task.ready()) {
    auto ended = task.wait();
    if (!ended && !shared->responder.answered()) answer(shared->responder, task_failure(ended.error()));
  }
  return true;
}

}  // namespace commands
