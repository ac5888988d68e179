// The page's side of the desktop shell's IPC. This is the whole contract between the page and the
// webview layer of the launcher; the native side implements the other half exactly as written here.
//
// 1. The global. Before any page script runs, the shell defines
//
//        window.__NORVA_IPC__ = { invoke(cmd, args) -> Promise, channels: {} }
//
//    Its presence (an object whose `invoke` is a function) is how the page knows that it runs
//    inside the launcher. `channels` may be omitted; the page then creates it.
//
// 2. Commands. `invoke(cmd, args)` sends one command:
//      - `cmd` is the command name ("launcher_info", "install_game", …), exact and case-sensitive.
//      - `args` is a plain object of named JSON arguments ({} when the command takes none);
//        the shell reads it as JSON (e.g. `{ what: "logs" }`, `{ level: "error", message: "…" }`).
//      - The returned promise settles exactly once:
//          * resolves with the command's reply as a parsed JSON value (null for commands that
//            return nothing);
//          * rejects with the parsed JSON error value: the object {key, detail} when the command
//            failed, or a plain string for the shell's own refusals ("Command x not found",
//            "invalid args `…` for command `…`: …").
//      The page never calls `invoke` with anything but a name and such an object.
//
// 3. Progress channels. A command that streams progress gets, among its arguments, a channel
//    reference: `{ onProgress: { __channel: N } }`, where N is a positive integer that the page
//    chose and that is unique for the life of the page. Before the call, the page registers
//
//        window.__NORVA_IPC__.channels[N] = function (message) { … }
//
//    The shell delivers each message of that call by calling that function with the message as a
//    parsed JSON value (for progress, the record object {phase, received, total, bytesPerSec,
//    etaSecs}), one call per message, in the order sent, on the page's main thread, and before it
//    settles the command's promise. A message for a channel that is no longer registered is
//    dropped (the shell calls `channels[N]?.(message)`). The page removes the entry once the
//    command has settled. A string message is accepted as JSON text and parsed.
//
// 4. Window drag (optional). When the global also has `startDragging()`, the page calls it on a
//    primary-button press on its top bar (the element marked `data-drag-region`), outside the
//    bar's buttons; the shell then starts moving the window.
//
// Nothing else passes between the page and the shell: no events, no other globals.

export const IPC_GLOBAL = '__NORVA_IPC__';

// The injected global, or null when the page runs outside the launcher.
export function findIpc(win = globalThis) {
  const ipc = win?.[IPC_GLOBAL];
  if (ipc && typeof ipc === 'object' && typeof ipc.invoke === 'function') return ipc;
  return null;
}

let nextChannelId = 1;

// The command module over one IPC global: `invoke` and per-call channels.
export function commandModule(ipc) {
  if (!ipc.channels || typeof ipc.channels !== 'object') ipc.channels = {};

  function invoke(cmd, args = {}) {
    try {
      return Promise.resolve(ipc.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Calls `cmd` with a fresh channel under the argument `argName`; every message goes to `onMessage`.
  function invokeWithChannel(cmd, argName, onMessage, args = {}) {
    const id = nextChannelId++;
    ipc.channels[id] = (message) => {
      let value = message;
      if (typeof value === 'string') {
        try {
          value = JSON.parse(value);
        } catch {
          return;
        }
      }
      onMessage(value);
    };
    const done = () => {
      delete ipc.channels[id];
    };
    const call = invoke(cmd, { ...args, [argName]: { __channel: id } });
    call.then(done, done);
    return call;
  }

  function startDragging() {
    if (typeof ipc.startDragging === 'function') {
      try {
        const r = ipc.startDragging();
        if (r && typeof r.catch === 'function') r.catch(() => {});
      } catch {
        // A shell that cannot move the window leaves it where it is.
      }
    }
  }

  return { invoke, invokeWithChannel, startDragging };
}
