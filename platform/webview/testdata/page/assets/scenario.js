// Calls the commands of the window test through the injected global and reports what the page
// saw with the command "report".
const ipc = window.__NORVA_IPC__;
const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));

async function scenario() {
  const out = {
    inlineRan: window.inlineRan === true,
    title: document.title,
    origin: location.origin,
    size: [window.innerWidth, window.innerHeight],
    background: getComputedStyle(document.body).backgroundColor,
  };
  out.echo = await settle(ipc.invoke('echo', { text: 'h\u00e9llo "q" \u2028', n: 3, nested: { a: [1, 2] } }));
  if (!ipc.channels) ipc.channels = {};
  const got = [];
  ipc.channels[7] = (message) => got.push(message.n);
  const streamed = await settle(ipc.invoke('stream', { onProgress: { __channel: 7 } }));
  out.stream = { reply: streamed, seenWhenSettled: got.slice() };
  delete ipc.channels[7];
  out.unknown = await settle(ipc.invoke('Echo', {}));
  out.failed = await settle(ipc.invoke('fail'));
  out.wrongType = await settle(ipc.invoke('needs_what', { what: 5 }));
  out.missing = await settle(ipc.invoke('needs_what', {}));
  return out;
}

scenario().then(
  (out) => ipc.invoke('report', out),
  (e) => ipc.invoke('report', { error: String(e) }),
);
