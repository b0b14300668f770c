#include "platform/shell/page_shell.h"

namespace platform::shell {

namespace {

// Runs before any other script of a page. The token arrives once, in the
// fragment of the launch address, and moves to the tab's session storage, so
// that it never stays in an address and a reload keeps it.
constexpr const char* kBoot = R"js((() => {
  'use strict';
  const KEY = 'vokra-token';
  let token = null;
  const m = /^#vokra-token=([0-9a-f]{64})$/.exec(location.hash);
  if (m) {
    token = m[1];
    try { sessionStorage.setItem(KEY, token); } catch (e) {}
    history.replaceState(null, '', location.pathname + location.search);
  } else {
    try { token = sessionStorage.getItem(KEY); } catch (e) {}
  }

  async function invoke(cmd, args = {}, options = {}) {
    const headers = { 'Vokra-Token': token || '' };
    let body;
    if (options.raw !== undefined) {
      headers['Content-Type'] = 'application/octet-stream';
      headers['Vokra-Args'] = JSON.stringify(args);
      body = options.raw;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args);
    }
    const res = await fetch('/ipc/' + encodeURIComponent(cmd), { method: 'POST', headers, body });
    const type = res.headers.get('Content-Type') || '';
    if (res.status === 200) return type.startsWith('application/json') ? res.json() : res.arrayBuffer();
    if (type.startsWith('application/json')) throw await res.json();
    throw 'refused (' + res.status + ')';
  }

  const listeners = new Map();
  let nextId = 1;
  // Events of a name no script of the page has listened to yet (it is still
  // loading): the newest 64 of each name, for 10 s, handed to the first
  // listener of the name once the code that registers it has run.
  const unheard = new Map();
  const UNHEARD_MAX = 64, UNHEARD_MS = 10000;
  function call(handler, event, payload) {
    try { handler({ event, payload }); } catch (e) { console.error(e); }
  }
  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const early = unheard.get(event);
    if (early) {
      unheard.delete(event);
      queueMicrotask(() => {
        const now = Date.now();
        for (const [at, payload] of early) {
          const l = listeners.get(event);
          if (now - at <= UNHEARD_MS && l && l.has(id)) call(handler, event, payload);
        }
      });
    }
    return () => { const l = listeners.get(event); if (l) l.delete(id); };
  }
  function dispatch(event, payload) {
    const l = listeners.get(event);
    if (!l) {
      const kept = unheard.get(event) || [];
      kept.push([Date.now(), payload]);
      if (kept.length > UNHEARD_MAX) kept.shift();
      unheard.set(event, kept);
      return;
    }
    for (const h of [...l.values()]) call(h, event, payload);
  }

  let streamOpen = false;
  const openWaiters = [];
  async function readEvents() {
    let delay = 200;
    for (;;) {
      try {
        const res = await fetch('/events', { headers: { 'Vokra-Token': token || '' }, cache: 'no-store' });
        if (res.status === 403) return;
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buf = '';
        delay = 200;
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += decoder.decode(value, { stream: true });
          let at;
          while ((at = buf.indexOf('\n\n')) >= 0) {
            const record = buf.slice(0, at);
            buf = buf.slice(at + 2);
            if (!streamOpen) { streamOpen = true; openWaiters.splice(0).forEach((w) => w()); }
            if (!record.startsWith('data: ')) continue;
            try { const msg = JSON.parse(record.slice(6)); dispatch(msg.event, msg.payload); } catch (e) {}
          }
        }
      } catch (e) {}
      streamOpen = false;
      await new Promise((r) => setTimeout(r, delay));
      delay = Math.min(delay * 2, 5000);
    }
  }
  function ready() { return streamOpen ? Promise.resolve() : new Promise((r) => openWaiters.push(r)); }
  if (token) readEvents();

  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const convertFileSrc = (path) => '/asset/' + encodeURIComponent(path);
  window.__VOKRA__ = Object.freeze({ invoke, listen, emit, ready, convertFileSrc });

  // Dialogs: alert and confirm go to the native dialogs (confirm answers a promise).
  window.alert = (message) => { invoke('plugin:dialog|message', { message: String(message) }); };
  window.confirm = (message) => invoke('plugin:dialog|confirm', { message: String(message) });

  // Links that would open a new window go to the system's handler.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    const url = new URL(a.href, location.href);
    const newWindow = a.target === '_blank' || e.ctrlKey || e.shiftKey || e.metaKey;
    if (!newWindow || !['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
  }, true);
})();
)js";

}  // namespace

std::string start_script(const std::string& extra) { return std::string(kBoot) + extra; }

}  // namespace platform::shell
