// Tells the application that the page has loaded (the command "loaded"). A click on the button
// opens the window whose address the test put in `window.popupTarget`; what window.open gave back
// is kept in `window.popupResult`.
document.addEventListener('DOMContentLoaded', () => {
  window.__NORVA_IPC__.invoke('loaded', {}).catch(() => {});
  document.getElementById('popup').addEventListener('click', () => {
    const opened = window.open(window.popupTarget);
    window.popupResult = opened === null ? 'null' : 'a window';
  });
});
