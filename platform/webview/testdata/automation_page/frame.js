// Runs inside a frame of another origin and tries every road to the application's commands;
// reports to the parent what each attempt did.
(function () {
  const tried = {};
  const message = (from) =>
    JSON.stringify({ kind: 'invoke', cmd: 'mark', callbackId: 1, args: JSON.stringify({ from }) });
  try {
    window.webkit.messageHandlers.norvaIpc.postMessage(message('frame handler'));
    tried.handler = 'posted';
  } catch (e) {
    tried.handler = 'refused';
  }
  try {
    window.__NORVA_IPC__.invoke('mark', { from: 'frame global' });
    tried.global = 'invoked';
  } catch (e) {
    tried.global = 'refused';
  }
  try {
    window.parent.__NORVA_IPC__.invoke('mark', { from: 'parent global' });
    tried.parentGlobal = 'invoked';
  } catch (e) {
    tried.parentGlobal = 'refused';
  }
  try {
    window.parent.dispatchEvent(new CustomEvent('norva-ipc-message', { detail: message('parent event') }));
    tried.parentEvent = 'dispatched';
  } catch (e) {
    tried.parentEvent = 'refused';
  }
  window.parent.postMessage({ frame: tried, origin: String(window.origin) }, '*');
})();
