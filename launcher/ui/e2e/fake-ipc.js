// A stand-in for the launcher's shell in the browser tests. It installs the IPC global exactly as
// the shell does (see src/ipc.js) and answers commands from a scenario, checking their arguments
// the way the shell's command handler does.
//
// A scenario maps a command name to one rule or to a list of rules used call after call (the
// last one repeats):
//   { reply: value }     resolve with value
//   { error: value }     reject with value ({key, detail} or a plain text)
//   { hold: true }       keep the call pending until the test settles it through window.__fake
//   { progress: [records…], reply | error }   send the records on the call's channel first
// A command without a rule answers null.
//
// `installFakeIpc` runs inside the page (passed to addInitScript); it must stay self-contained.
export function installFakeIpc({ scenario, languages, platform }) {
  if (platform !== undefined) {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
  }
  if (languages) {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => languages.slice() });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => languages[0] ?? '' });
  }

  const ARGS = {
    launcher_info: [],
    fetch_remote: [],
    detect_installed: [],
    cleanup_legacy: [],
    install_game: ['onProgress'],
    launch_game: ['onProgress'],
    repair_game: ['onProgress'],
    reveal: ['what'],
    save_settings: ['settings'],
    cancel_install: [],
    frontend_log: ['level', 'message'],
    open_external: ['url'],
  };
  const STRINGS = new Set(['what', 'level', 'message', 'url']);
  const calls = [];
  const held = [];
  const used = {};
  const ipc = { channels: {} };

  const asJson = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  // Answers arrive asynchronously, as from the shell, but without timers: a test may stop the
  // page's clock and still get its answers.
  const later = (fn) => Promise.resolve().then(fn);

  function send(channel, record) {
    const deliver = ipc.channels[channel];
    if (deliver) deliver(asJson(record));
  }

  function ruleFor(cmd) {
    const rules = scenario[cmd];
    if (rules === undefined) return { reply: null };
    if (!Array.isArray(rules)) return rules;
    const i = used[cmd] ?? 0;
    used[cmd] = i + 1;
    return rules[Math.min(i, rules.length - 1)];
  }

  function refusal(cmd, args) {
    if (!(cmd in ARGS)) return `Command ${cmd} not found`;
    for (const key of ARGS[cmd]) {
      if (!(key in args)) {
        return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
      }
      const v = args[key];
      if (STRINGS.has(key) && typeof v !== 'string') {
        return `invalid args \`${key}\` for command \`${cmd}\`: invalid type: expected a string`;
      }
      if (key === 'onProgress' && !(v && Number.isInteger(v.__channel) && v.__channel > 0)) {
        return `invalid args \`${key}\` for command \`${cmd}\`: expected a channel reference`;
      }
      if (key === 'settings' && (v === null || typeof v !== 'object')) {
        return `invalid args \`${key}\` for command \`${cmd}\`: invalid type: expected struct Settings`;
      }
    }
    return null;
  }

  ipc.invoke = (cmd, rawArgs) => {
    let args;
    try {
      args = asJson(rawArgs ?? {});
    } catch (e) {
      return Promise.reject(`invalid args: ${e}`);
    }
    calls.push({ cmd, args });
    return new Promise((resolve, reject) => {
      const refused = refusal(cmd, args);
      if (refused) {
        later(() => reject(refused));
        return;
      }
      const channel = args.onProgress?.__channel;
      const rule = ruleFor(cmd);
      if (rule.hold) {
        held.push({ cmd, channel, resolve, reject });
        return;
      }
      later(() => {
        for (const record of rule.progress ?? []) send(channel, record);
        if ('error' in rule) reject(asJson(rule.error));
        else resolve(asJson(rule.reply));
      });
    });
  };

  function take(cmd, newest) {
    const i = newest ? held.findLastIndex((h) => h.cmd === cmd) : held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    return held.splice(i, 1)[0];
  }

  window.__fake = {
    calls,
    // Commands called so far, optionally only those named `cmd`.
    called: (cmd) => calls.filter((c) => !cmd || c.cmd === cmd),
    pending: (cmd) => held.filter((h) => h.cmd === cmd).length,
    progress(cmd, record) {
      const h = held.find((x) => x.cmd === cmd);
      if (!h) throw new Error(`no pending ${cmd}`);
      send(h.channel, record);
    },
    // The oldest pending call of `cmd`, or with `newest` the latest one.
    resolve(cmd, value, newest = false) {
      take(cmd, newest).resolve(asJson(value));
    },
    reject(cmd, value) {
      take(cmd).reject(asJson(value));
    },
    // Messages sent to a channel that the page no longer listens to are dropped, as in the shell.
    channelOpen: (cmd) => {
      const h = held.find((x) => x.cmd === cmd);
      return !!h && typeof ipc.channels[h.channel] === 'function';
    },
  };
  window.__NORVA_IPC__ = ipc;
}
