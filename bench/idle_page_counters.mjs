// What the app's page itself does while nobody touches it: counters put into the running page
// through the driver for timers set and fired, animation frames, idle callbacks, messages the window posts to
// itself, running animations, DOM changes and commands called, over a measured time on Home and on
// the deck with its three idle panes. Each source is printed with where it was set (the top frames
// of the stack that set it), to tell which part of the front end it belongs to.
//
// Timers set before the counters go in (Home's polls, set at start) are seen only by what they
// do: the commands they call and the DOM they change. The deck is opened after the counters are in,
// so everything it sets is seen.
//
// Needs the product (scripts/build). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/idle_page_counters.mjs [seconds] [states]
import fs from 'node:fs';

import { launch, makeSandbox, productBinary, sleep } from '../tests/e2e/harness.mjs';
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { sameSettings } from './idle_settings.mjs';

const seconds = Math.max(1, Number(process.argv[2] || 30));
const states = (process.argv[3] || 'home,deck').split(',').filter(Boolean);
const settleMs = Number(process.env.SETTLE_MS || 15000);

// Wraps the page's timer, frame, message and command entry points; the wrapped callbacks count
// their runs. Calls are keyed by the caller's frames so that each source shows apart.
const install = `
  if (window.__idle) return true;
  const c = { timeouts: new Map(), intervals: new Map(), frames: new Map(), idles: new Map(), posts: 0, commands: new Map(), mutations: new Map(), since: 0 };
  window.__idle = c;
  const where = () => {
    const lines = (new Error().stack || '').split('\\n').slice(2, 6);
    return lines.map((l) => l.replace(/^.*\\//, '').replace(/\\?[^:]*/, '')).join(' < ');
  };
  const bump = (map, key, field) => {
    const e = map.get(key) || { set: 0, ran: 0 };
    e[field]++;
    map.set(key, e);
  };
  const wrap = (name, map, delayed) => {
    const original = window[name];
    window[name] = function (fn, ms, ...rest) {
      const key = (delayed ? (ms | 0) + ' ms ' : '') + where();
      bump(map, key, 'set');
      if (typeof fn !== 'function') return original.call(window, fn, ms, ...rest);
      return original.call(window, function (...a) { bump(map, key, 'ran'); return fn.apply(this, a); }, ms, ...rest);
    };
  };
  wrap('setTimeout', c.timeouts, true);
  wrap('setInterval', c.intervals, true);
  wrap('requestAnimationFrame', c.frames, false);
  if (window.requestIdleCallback) wrap('requestIdleCallback', c.idles, false);
  const post = window.postMessage;
  window.postMessage = function (...a) { c.posts++; return post.apply(window, a); };
  const stringify = JSON.stringify;
  JSON.stringify = function (v, ...rest) {
    if (v && typeof v === 'object' && typeof v.t === 'string' && typeof v.cmd === 'string') {
      const e = c.commands.get(v.cmd) || 0;
      c.commands.set(v.cmd, e + 1);
    }
    return stringify.call(JSON, v, ...rest);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      const key = r.type + (r.attributeName ? ' ' + r.attributeName : '') + ' on ' + (t ? t.tagName.toLowerCase() + (t.className && typeof t.className === 'string' ? '.' + t.className.split(' ').slice(0, 2).join('.') : '') : '?');
      c.mutations.set(key, (c.mutations.get(key) || 0) + 1);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  return true;`;

const reset = `const c = window.__idle;
  for (const m of [c.timeouts, c.intervals, c.frames, c.idles, c.commands, c.mutations]) m.clear();
  c.posts = 0; c.since = performance.now(); return true;`;

const report = `const c = window.__idle;
  const s = (performance.now() - c.since) / 1000;
  const rows = (m) => [...m].map(([k, v]) => [k, v]).sort((a, b) => (b[1].ran ?? b[1]) - (a[1].ran ?? a[1]));
  const animations = document.getAnimations().filter((a) => a.playState === 'running').map((a) => {
    const t = a.effect && a.effect.target;
    return (a.animationName || a.constructor.name) + ' on ' + (t ? t.tagName.toLowerCase() + '.' + String(t.className).split(' ')[0] : '?');
  });
  return { seconds: s, timeouts: rows(c.timeouts), intervals: rows(c.intervals), frames: rows(c.frames), idles: rows(c.idles), posts: c.posts,
    commands: rows(c.commands), mutations: rows(c.mutations), animations,
    focus: document.activeElement ? document.activeElement.tagName.toLowerCase() + '.' + document.activeElement.className : 'none' };`;

function print(state, r) {
  console.log(`${state}: ${r.seconds.toFixed(1)} s, focus on ${r.focus}`);
  const per = (n) => `${n} (${(n / r.seconds).toFixed(2)}/s)`;
  const list = (title, rows, fmt) => {
    console.log(`  ${title}: ${rows.length === 0 ? 'none' : ''}`);
    for (const [k, v] of rows.slice(0, 15)) console.log(`    ${fmt(v)}  ${k}`);
  };
  list('timeouts set/ran', r.timeouts, (v) => `${v.set}/${v.ran}`);
  list('intervals set/ran', r.intervals, (v) => `${v.set}/${v.ran}`);
  list('animation frames set/ran', r.frames, (v) => `${v.set}/${v.ran}`);
  list('idle callbacks set/ran', r.idles, (v) => `${v.set}/${v.ran}`);
  console.log(`  window messages posted: ${per(r.posts)}`);
  list('commands', r.commands, (v) => per(v));
  list('DOM changes', r.mutations, (v) => per(v));
  console.log(`  animations running: ${r.animations.length} ${r.animations.join(', ')}`);
}

for (const state of states) {
  const sandbox = makeSandbox('bench-idle-page');
  sameSettings(sandbox.env, sandbox.home);
  const app = await launch(sandbox, undefined, undefined, productBinary);
  try {
    const { session } = app;
    await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
    await session.waitFor('return !!document.querySelector(".eco-page, .eco-agent-stage")', 15000);
    await session.exec(install);
    if (state === 'deck') await openFullStackDeck(session, sandbox);
    await sleep(settleMs);
    await session.exec(reset);
    await sleep(seconds * 1000);
    print(state, await session.exec(report));
  } finally {
    await app.close();
    sandbox.cleanup();
  }
}
