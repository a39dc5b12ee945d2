// The IPC object the shell puts on the app page's window before any of the page's own scripts run
// (see gtk_shell.hpp for what it offers). It talks to the program through the script message
// handler "tarnik" only: each call is one JSON text {cmd, args}, and the answer comes back as one
// JSON text, {"ok": value} or {"error": sentence}, so that a rejection is the plain sentence.
#pragma once

namespace tarnik::app {

inline constexpr char kCallHandler[] = "tarnik";

inline constexpr char kPageBridgeScript[] = R"js((() => {
  'use strict';
  if (window !== window.top || window.__tarnikIpc) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnik;
  if (!handler) return;
  const postMessage = handler.postMessage.bind(handler);
  const TAG = 'tarnik-channel';
  const receivers = new Map();
  let nextChannel = 1;

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      reject('the arguments of `' + String(cmd) + '` could not be passed');
      return;
    }
    postMessage(text).then((answer) => {
      let parsed;
      try {
        parsed = JSON.parse(answer);
      } catch (e) {
        reject('the answer to `' + String(cmd) + '` could not be read');
        return;
      }
      if (parsed && typeof parsed === 'object' && Object.prototype.hasOwnProperty.call(parsed, 'error')) reject(String(parsed.error));
      else resolve(parsed ? parsed.ok : null);
    }, (e) => reject(String(e && e.message ? e.message : e)));
  });

  const ipc = Object.freeze({
    channelTag: TAG,
    invoke,
    registerChannel(receiver) {
      const id = nextChannel++;
      receivers.set(id, receiver);
      return id;
    },
    unregisterChannel(id) {
      receivers.delete(id);
    },
    // Called by the shell with one channel record.
    receive(id, record) {
      const receiver = receivers.get(id);
      if (!receiver) return;
      try {
        receiver(record);
      } catch (e) {
        console.error(e);
      }
    },
  });
  Object.defineProperty(window, '__tarnikIpc', { value: ipc, writable: false, configurable: false, enumerable: false });

  // The drag region: a press that starts on it (not on a control inside it) moves the window; a
  // double-click toggles it maximised.
  const CONTROLS = 'button, a, input, select, textarea, [data-act]';
  const inDragRegion = (target) => {
    if (!(target instanceof Element)) return false;
    const region = target.closest('[data-tarnik-drag-region]');
    if (!region) return false;
    const control = target.closest(CONTROLS);
    return !control || !region.contains(control) || control === region;
  };
  document.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && inDragRegion(e.target)) invoke('drag-window', {}).catch(() => {});
  }, true);
  document.addEventListener('dblclick', (e) => {
    if (e.button === 0 && inDragRegion(e.target)) invoke('toggle-maximized', {}).catch(() => {});
  }, true);
})();
)js";

}  // namespace tarnik::app
