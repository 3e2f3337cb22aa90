(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qd;
  if (!handler) return;
  const token = "$token$";
  const listeners = new Map();
  const post = handler.postMessage.bind(handler);
  // A large message goes in parts, each a script message of its own that waits for the app's
  // receipt of the one before: the app takes each part's text off in a short turn of its main
  // thread, where the whole would hold it still. It is announced first, with its command's name and
  // its arguments less their long texts: that gives it its place among the window's calls and says
  // what it touches, so small calls are posted at once, between its parts, and the app lets them go
  // ahead of it where they touch nothing it touches.
  // Large messages are sent one after the other.
  const partChars = $partChars$;
  const sketchTextChars = $sketchTextChars$;
  const sketchChars = $sketchChars$;
  // The arguments without their long texts: what says which file or terminal a call touches.
  function announcement(cmd, args) {
    const name = JSON.stringify(cmd);
    let sketch;
    try {
      sketch = JSON.stringify(args, (k, v) => (typeof v === 'string' && v.length > sketchTextChars ? undefined : v));
    } catch (e) {
      sketch = undefined;
    }
    if (typeof sketch !== 'string' || sketch.length > sketchChars) return '{"cmd":' + name + '}';
    return '{"cmd":' + name + ',"args":' + sketch + '}';
  }
  const receipt = '{"ok":true,"value":null}';
  let large = Promise.resolve();
  const documentId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let messages = 0;
  function send(text, cmd, args) {
    if (text.length <= partChars) return post(text);
    const head = token + documentId + '.' + ++messages + ':';
    const placed = post('\u0005' + head + announcement(cmd, args));
    const turn = large.then(async () => {
      const answer = await placed;
      if (answer !== receipt) return { reply: answer };
      let at = 0;
      while (text.length - at > partChars) {
        let end = at + partChars;
        // A part never ends inside a surrogate pair, which neither half could carry.
        const last = text.charCodeAt(end - 1);
        if (last >= 0xd800 && last <= 0xdbff) end--;
        await post((at === 0 ? '\u0004' : '\u0001') + head + text.slice(at, end));
        at = end;
      }
      return { reply: post('\u0002' + head + text.slice(at)) };
    });
    large = turn.then(() => {}, () => {});
    return turn.then((t) => t.reply);
  }
  async function invoke(cmd, args) {
    cmd = String(cmd);
    if (args === undefined) args = {};
    const reply = await send(JSON.stringify({ t: token, cmd, args }), cmd, args);
    // A large reply is fetched in parts, for the same reason.
    let text = reply;
    if (text.charCodeAt(0) === 1) {
      const [id, count] = text.slice(1).split(':');
      const parts = [];
      for (let k = 0; k < Number(count); k++) parts.push(await post('\u0003' + token + id + ':' + k));
      text = parts.join('');
    }
    const envelope = JSON.parse(text);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }
  async function listen(event, fn) {
    event = String(event);
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = { fn };
    set.add(entry);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      set.delete(entry);
      throw e;
    }
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      set.delete(entry);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }
  function deliver(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try { entry.fn(payload); } catch (e) { console.error(e); }
      }
    }
    return true;
  }
  Object.defineProperty(window, '__QD__', { value: Object.freeze({ invoke, listen }), enumerable: false });
  Object.defineProperty(window, '__QD_deliver__', { value: deliver, enumerable: false });
  // Links that ask for a new window open in the desktop's browser where the window may do so.
  document.addEventListener('click', (e) => {
    const target = e.target;
    const link = target && target.closest ? target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch(() => {});
  }, true);
})();