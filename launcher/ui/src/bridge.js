// The bridge: one method per launcher command, each a promise of the command's reply that rejects
// with whatever the shell rejected with (normalise it with `normalizeError`).

import { commandModule, findIpc } from './ipc.js';

export const OUTSIDE_SHELL = 'NORVA 7316 Launcher must run inside its desktop application';

export function createBridge(commands) {
  const { invoke, invokeWithChannel, startDragging } = commands;
  return {
    info: () => invoke('launcher_info'),
    detectInstalled: () => invoke('detect_installed'),
    fetchRemote: () => invoke('fetch_remote'),
    cleanupLegacy: () => invoke('cleanup_legacy'),
    install: (onProgress) => invokeWithChannel('install_game', 'onProgress', onProgress),
    launch: (onProgress) => invokeWithChannel('launch_game', 'onProgress', onProgress),
    repair: (onProgress) => invokeWithChannel('repair_game', 'onProgress', onProgress),
    cancel: () => invoke('cancel_install'),
    saveSettings: (settings) => invoke('save_settings', { settings }),
    openExternal: (url) => invoke('open_external', { url }),
    reveal: (what) => invoke('reveal', { what }),
    // Fire and forget: a log line that cannot be written is dropped without a trace. Half of a
    // surrogate pair (an emoji cut in two) becomes U+FFFD, so the shell can read every line.
    log: (level, message) => {
      invoke('frontend_log', { level: wellFormed(level), message: wellFormed(message) }).catch(() => {});
    },
    startDragging,
  };
}

// The text form of a value with every lone surrogate replaced by U+FFFD.
export function wellFormed(v) {
  return textOf(v).toWellFormed();
}

// The page's entry to the shell: the bridge when the launcher's IPC is there, else a rejection
// with the refusal text.
export async function connectBridge(win = globalThis) {
  const ipc = findIpc(win);
  if (!ipc) throw new Error(OUTSIDE_SHELL);
  return createBridge(commandModule(ipc));
}

// The text form of any value; never throws.
export function textOf(v) {
  try {
    return String(v);
  } catch {
    try {
      return JSON.stringify(v) ?? '';
    } catch {
      return '';
    }
  }
}

// The text of an error's key or detail: a plain object or an array as its JSON text (the shell
// may send structured details), anything else as its text form.
function partText(v) {
  if (v !== null && typeof v === 'object' && !(v instanceof Error)) {
    try {
      const json = JSON.stringify(v);
      if (typeof json === 'string') return json;
    } catch {
      // A value that JSON cannot write (a cycle) falls back to its text form.
    }
  }
  return textOf(v);
}

// Any rejection as the page's error value {key, detail}: an object with a `key` keeps its key and
// detail; anything else (the shell's plain-text refusals, script errors) is "err.internal" with
// the value's text as detail. An empty key says nothing and counts as "err.internal" too.
export function normalizeError(e) {
  if (e !== null && typeof e === 'object' && 'key' in e) {
    const key = partText(e.key);
    return { key: key.trim() === '' ? 'err.internal' : key, detail: e.detail == null ? '' : partText(e.detail) };
  }
  return { key: 'err.internal', detail: partText(e) };
}

// The compact JSON of a normalised error, as written to the launcher log.
export function errorJson(e) {
  return JSON.stringify(normalizeError(e));
}
