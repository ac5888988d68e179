import { describe, expect, test } from 'vitest';
import { OUTSIDE_SHELL, connectBridge, errorJson, normalizeError } from './bridge.js';

describe('normalizeError', () => {
  test.each([
    ['an error value', { key: 'err.network', detail: 'connection refused' }, { key: 'err.network', detail: 'connection refused' }],
    ['no detail', { key: 'err.busy' }, { key: 'err.busy', detail: '' }],
    ['null detail', { key: 'err.busy', detail: null }, { key: 'err.busy', detail: '' }],
    ['a key that is no text', { key: 42, detail: 7 }, { key: '42', detail: '7' }],
    ['a null key', { key: null }, { key: 'null', detail: '' }],
    [
      'a refusal of the shell',
      'invalid args `url` for command `open_external`: command open_external missing required key url',
      { key: 'err.internal', detail: 'invalid args `url` for command `open_external`: command open_external missing required key url' },
    ],
    ['an unknown command', 'Command nope not found', { key: 'err.internal', detail: 'Command nope not found' }],
    ['a script error', new TypeError('x is undefined'), { key: 'err.internal', detail: 'TypeError: x is undefined' }],
    ['an object without a key', { message: 'm' }, { key: 'err.internal', detail: '{"message":"m"}' }],
    ['a detail that is an object', { key: 'err.archive', detail: { entry: 'a/../b', reason: 'unsafe name' } }, { key: 'err.archive', detail: '{"entry":"a/../b","reason":"unsafe name"}' }],
    ['a detail that is a list', { key: 'err.integrity', detail: ['a.bin', 'b.bin'] }, { key: 'err.integrity', detail: '["a.bin","b.bin"]' }],
    ['an empty key', { key: '', detail: 'boom' }, { key: 'err.internal', detail: 'boom' }],
    ['a blank key', { key: '  ' }, { key: 'err.internal', detail: '' }],
    ['null', null, { key: 'err.internal', detail: 'null' }],
    ['undefined', undefined, { key: 'err.internal', detail: 'undefined' }],
    ['a number', 404, { key: 'err.internal', detail: '404' }],
  ])('%s', (_, value, expected) => {
    expect(normalizeError(value)).toEqual(expected);
  });

  test('a value whose text form throws still gives an error value', () => {
    const odd = Object.create(null);
    expect(normalizeError(odd)).toEqual({ key: 'err.internal', detail: '{}' });
  });

  test('errorJson is the compact JSON of the normalised error', () => {
    expect(errorJson('boom')).toBe('{"key":"err.internal","detail":"boom"}');
  });
});

describe('connectBridge', () => {
  test.each([
    ['no global', {}],
    ['a global without invoke', { __NORVA_IPC__: {} }],
    ['invoke that is no function', { __NORVA_IPC__: { invoke: 'x' } }],
  ])('refuses with %s', async (_, win) => {
    await expect(connectBridge(win)).rejects.toThrow(OUTSIDE_SHELL);
    const e = await connectBridge(win).catch((x) => x);
    expect(String(e)).toBe('Error: NORVA 7316 Launcher must run inside its desktop application');
  });

  function shell(answer) {
    const sent = [];
    const ipc = {
      invoke(cmd, args) {
        sent.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        return answer(cmd, args, ipc);
      },
    };
    return { win: { __NORVA_IPC__: ipc }, ipc, sent };
  }

  test('each method calls its command with its named arguments', async () => {
    const { win, sent } = shell(() => Promise.resolve(null));
    const b = await connectBridge(win);
    await b.info();
    await b.detectInstalled();
    await b.fetchRemote();
    await b.cleanupLegacy();
    await b.cancel();
    await b.saveSettings({ language: 'en', afterLaunch: 'keep' });
    await b.openExternal('https://x.test/');
    await b.reveal('logs');
    b.log('error', 'line');
    expect(sent).toEqual([
      { cmd: 'launcher_info', args: {} },
      { cmd: 'detect_installed', args: {} },
      { cmd: 'fetch_remote', args: {} },
      { cmd: 'cleanup_legacy', args: {} },
      { cmd: 'cancel_install', args: {} },
      { cmd: 'save_settings', args: { settings: { language: 'en', afterLaunch: 'keep' } } },
      { cmd: 'open_external', args: { url: 'https://x.test/' } },
      { cmd: 'reveal', args: { what: 'logs' } },
      { cmd: 'frontend_log', args: { level: 'error', message: 'line' } },
    ]);
  });

  test('log sends well-formed texts: half of a surrogate pair becomes U+FFFD', async () => {
    const { win, sent } = shell(() => Promise.resolve(null));
    const b = await connectBridge(win);
    const emoji = '\u{1F680}';
    b.log('error', `cut ${emoji.slice(0, 1)}|${emoji.slice(1)} whole ${emoji}`);
    b.log('\udc00', 42);
    expect(sent).toEqual([
      { cmd: 'frontend_log', args: { level: 'error', message: `cut \ufffd|\ufffd whole ${emoji}` } },
      { cmd: 'frontend_log', args: { level: '\ufffd', message: '42' } },
    ]);
    // What the shell reads: JSON without an escaped lone surrogate.
    expect(JSON.stringify(sent[0].args)).not.toMatch(/\\ud[89ab]/i);
  });

  test('progress arrives in order on the call’s own channel, which closes with the call', async () => {
    const { win, ipc, sent } = shell((cmd, args, self) => {
      const id = args.onProgress.__channel;
      self.channels[id]({ phase: 'download', received: 1, total: 4 });
      self.channels[id]('{"phase":"download","received":4,"total":4}');
      self.channels[id]('not json');
      return Promise.resolve({ version: '1.0.0', path: '/g' });
    });
    const b = await connectBridge(win);
    const seen = [];
    const reply = await b.install((r) => seen.push(r));
    expect(reply).toEqual({ version: '1.0.0', path: '/g' });
    expect(seen).toEqual([
      { phase: 'download', received: 1, total: 4 },
      { phase: 'download', received: 4, total: 4 },
    ]);
    expect(sent[0].cmd).toBe('install_game');
    expect(Number.isInteger(sent[0].args.onProgress.__channel)).toBe(true);
    expect(Object.keys(ipc.channels)).toEqual([]);
  });

  test('two calls get two channels, and a failed call closes its channel too', async () => {
    const { win, ipc, sent } = shell((cmd) => (cmd === 'launch_game' ? Promise.reject({ key: 'err.busy', detail: 'd' }) : new Promise(() => {})));
    const b = await connectBridge(win);
    b.repair(() => {});
    await expect(b.launch(() => {})).rejects.toEqual({ key: 'err.busy', detail: 'd' });
    const [repair, launch] = sent.map((s) => s.args.onProgress.__channel);
    expect(repair).not.toBe(launch);
    expect(Object.keys(ipc.channels).map(Number)).toEqual([repair]);
  });

  test('an invoke that throws becomes a rejection, and a failing log line is swallowed', async () => {
    const { win } = shell(() => {
      throw 'Command x not found';
    });
    const b = await connectBridge(win);
    await expect(b.info()).rejects.toBe('Command x not found');
    expect(() => b.log('error', 'x')).not.toThrow();
  });

  test('window dragging is asked for only when the shell offers it', async () => {
    const { win, ipc } = shell(() => Promise.resolve(null));
    let dragged = 0;
    const b = await connectBridge(win);
    b.startDragging();
    ipc.startDragging = () => {
      dragged++;
      return Promise.reject(new Error('no window'));
    };
    b.startDragging();
    expect(dragged).toBe(1);
  });
});
