// The command surface: the one handler that the window's page calls, with the command table,
// argument decoding, replies, error objects and progress channels.
#pragma once

#include <memory>

#include "launcher/flows/app_state.h"
#include "launcher/flows/flow.h"
#include "platform/webview/ipc.h"

namespace commands {

// Takes a recognised command (true) and guarantees it exactly one answer: the reply as JSON, the
// error object {"key","detail"} of an LError, or the framework's text for arguments it cannot
// decode. An unrecognised name is left to the framework (false), which answers
// "Command {} not found". Main-thread commands run before this returns; the others run as tasks
// of the state's runtime, and one that the runtime cannot start is answered at once with
// "err.internal" and the runtime's text.
bool invoke_handler(webview::Invocation& inv, const std::shared_ptr<AppState>& state,
                    const std::shared_ptr<flow::AppControl>& app);

// The page's progress channel as the flows' progress callback: each record is sent as compact
// JSON, in call order, from any thread; a failed send is dropped.
flow::ProgressFn progress_fn(webview::Channel channel);

}  // namespace commands
