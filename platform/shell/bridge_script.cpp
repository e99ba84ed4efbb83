/*
 * Supplies the page's half of the bridge as one script text. A command call is turned into a JSON
 * text and posted to the message handler, and its promise settles with the value or error in the
 * JSON reply. Event handlers stay in the page under numeric ids; only the event name and the id
 * travel to the back end, which later passes events to the deliver function by name and optional
 * target id. The script does nothing when the handler is absent or the bridge is already
 * published.
 */
#include "platform/shell/bridge_script.h"

namespace nuvela::shell {

// listen stores the handler before it calls the back end, so an event sent right after the reply
// already finds it; if the call fails, the handler is removed again. Calling unlisten a second
// time resolves without another call.
std::string_view bridge_script() {
  // Kept free of anything page-specific: the page reaches the back end only through this object.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvela;
  if (!handler || window.__NUVELA__) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then((text) => {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (e) => { throw String(e && e.message ? e.message : e); });
  }

  const listeners = new Map();  // event name -> Map(listener id -> handler)
  let nextId = 1;

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const forName = listeners.get(name);
      if (!forName || !forName.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event: name, eventId: id }).then(() => undefined, () => undefined);
    };
    return invoke('plugin:event|listen', { event: name, handler: id }).then(() => unlisten, (e) => {
      listeners.get(name).delete(id);
      throw e;
    });
  }

  function deliver(message) {
    let m;
    try { m = parse(message); } catch (e) { return; }
    const forName = listeners.get(m.event);
    if (!forName) return;
    const event = { event: m.event, id: m.target == null ? 0 : m.target, payload: m.payload };
    const targets = m.target == null ? Array.from(forName.values()) : [forName.get(m.target)];
    for (const h of targets) {
      if (typeof h !== 'function') continue;
      try { h(event); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  Object.defineProperty(window, '__NUVELA_EVENT__', { value: deliver, writable: false, configurable: false, enumerable: false });

  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    window: Object.freeze({
      getCurrentWindow: () => Object.freeze({ label: 'main', show: () => invoke('plugin:window|show', { label: 'main' }).then(() => undefined) }),
    }),
    app: Object.freeze({ getVersion: () => invoke('plugin:app|version', {}) }),
  });
  Object.defineProperty(window, '__NUVELA__', { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";
  // The view refers to static storage, so it stays valid after the return.
  return kScript;
}

}  // namespace nuvela::shell
