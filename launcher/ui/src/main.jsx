// Start-up of the page: no link ever navigates the webview and nothing can be dropped on it; then
// the bridge to the launcher, or the refusal text when the page is opened anywhere else.

import { render } from 'preact';
import { App } from './App.jsx';
import { connectBridge, textOf } from './bridge.js';
import './style.css';

function preventLinks(e) {
  if (e.target instanceof Element && e.target.closest('a')) e.preventDefault();
}
document.addEventListener('click', preventLinks, true);
document.addEventListener('auxclick', preventLinks, true);
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());

// While the window is hidden or minimised every animation stands still (style.css), so that a
// launcher left open in the background costs nothing.
function followVisibility() {
  document.documentElement.classList.toggle('page-hidden', document.visibilityState === 'hidden');
}
document.addEventListener('visibilitychange', followVisibility);
followVisibility();

const root = document.getElementById('app');

connectBridge().then(
  (bridge) => {
    window.addEventListener('error', (e) => {
      bridge.log('error', `${e.message} @ ${e.filename}:${e.lineno}`);
    });
    window.addEventListener('unhandledrejection', (e) => {
      bridge.log('error', `unhandled rejection: ${textOf(e.reason)}`);
    });
    render(<App bridge={bridge} />, root);
  },
  (e) => {
    root.textContent = textOf(e);
  },
);
