// Page-side measures of the deck's terminals, shared by the suites and the benches: a key's echo
// (from the key to the echo parsed and to the frame that draws it, or the same echo written
// straight into the emulator as the yardstick), and a flood of output through a pane (from the
// command to the parse of the line after it). They read the emulators the test build lists in
// __qdPaneScreens, and time everything with the page's own clock, so WebDriver's round trips play
// no part.
import fs from 'node:fs';
import path from 'node:path';

import { assert, launch, sleep } from './harness.mjs';
import { clickRail, showShell, writeProject } from './pages.mjs';

// Page side: wraps a pane's emulator so that it keeps a CRC-32 of the UTF-8 of what it is given
// from the first `begin` to the end of the first `end` after it (either may be split between two
// writes), and the number of bytes in between.
export const crcWatch = `const [id, begin, end] = arguments;
  const term = window.__qdPaneScreens.get(id);
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  const encoder = new TextEncoder();
  const watch = { state: 'before', crc: -1, bytes: 0, tail: '' };
  window.__crcWatch = watch;
  const add = (text) => {
    const b = encoder.encode(text);
    let c = watch.crc;
    for (let i = 0; i < b.length; i++) c = table[(c ^ b[i]) & 0xff] ^ (c >>> 8);
    watch.crc = c;
    watch.bytes += b.length;
  };
  const take = (data) => {
    if (watch.state === 'before') {
      const s = watch.tail + data;
      const at = s.indexOf(begin);
      if (at < 0) { watch.tail = s.slice(-(begin.length - 1)); return; }
      watch.state = 'in';
      watch.tail = '';
      data = s.slice(at);
    }
    if (watch.state !== 'in') return;
    const s = watch.tail + data;
    const at = s.indexOf(end);
    if (at >= 0) {
      add(data.slice(0, at + end.length - watch.tail.length));
      watch.state = 'done';
      watch.crc = (watch.crc ^ -1) >>> 0;
      return;
    }
    add(data);
    watch.tail = s.slice(-(end.length - 1));
  };
  const write = term.write;
  term.write = function (data, done) { take(data); return write.call(this, data, done); };
  return true;`;

// Page script: `countFrames(term, onFrame)` calls onFrame for each frame the pane draws and
// answers its stop. Where the DOM renderer draws, a frame is each time the rows changed: the
// emulator's render event misses the rows it draws for a selection, which once redrew a flooding
// pane at the page's frame rate while the event counted four a second.
export const frameCounter = `const countFrames = (term, onFrame) => {
    const rows = term.element && term.element.querySelector('.xterm-rows');
    const observer = rows ? new MutationObserver(() => onFrame()) : null;
    if (observer) observer.observe(rows, { childList: true, subtree: true, characterData: true, attributes: true });
    const rendered = rows ? null : term.onRender(() => onFrame());
    return { dispose() { if (observer) observer.disconnect(); if (rendered) rendered.dispose(); } };
  };`;

// Installs window.__qdProbes once per page.
const install = `if (!window.__qdProbes) window.__qdProbes = (() => {
  ${frameCounter}
  const screens = window.__qdPaneScreens;
  // The joined text of the rows around the cursor (a wrapped row continues the one above).
  const nearCursor = (term, rows) => {
    const b = term.buffer.active;
    const end = b.baseY + b.cursorY;
    const out = [];
    for (let i = Math.max(0, end - rows); i <= end; i++) {
      const l = b.getLine(i);
      if (!l) continue;
      if (l.isWrapped && out.length) out[out.length - 1] += l.translateToString(true);
      else out.push(l.translateToString(true));
    }
    return out.map((s) => s.trim());
  };
  // One key: typed into the pane (its echo comes from the shell) or, as the yardstick, its echo
  // written straight into the emulator. Answers the wall-clock time of the key (ms since the epoch)
  // and the milliseconds from it to the echo reaching the emulator, parsed, and drawn (the end of
  // the first frame after the parse).
  const echo = (id, key, how) => new Promise((resolve) => {
    const term = screens.get(id);
    const shown = () => {
      const b = term.buffer.active;
      const l = b.getLine(b.baseY + b.cursorY);
      const cell = l && b.cursorX > 0 ? l.getCell(b.cursorX - 1) : null;
      return !!cell && cell.getChars() === key;
    };
    let parsed = null;
    let arrived = null;
    let t0 = 0;
    const write = term.write;
    term.write = function (data, cb) {
      if (arrived === null && data.includes(key)) arrived = performance.now() - t0;
      return write.call(this, data, cb);
    };
    const watch = term.onWriteParsed(() => { if (parsed === null && shown()) parsed = performance.now() - t0; });
    const render = term.onRender(() => { if (parsed !== null) finish(performance.now() - t0); });
    const giveUp = setTimeout(() => finish(null), 10000);
    const finish = (drawn) => {
      if (term.write !== write) term.write = write;
      watch.dispose();
      render.dispose();
      clearTimeout(giveUp);
      resolve({ wall: performance.timeOrigin + t0, arrived, parsed, drawn });
    };
    t0 = performance.now();
    if (how === 'direct') write.call(term, key);
    else term.input(key);
  });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  // Keys one after the other, each after a pause of 60 to 140 ms (irregular, so that no key keeps
  // meeting a flood at the same point of its rhythm). hows: 'typed' or 'direct' per key. After the
  // last key the line is cleared: typed keys with Ctrl+U, direct echoes by moving back over them.
  const keys = async (id, letters, hows) => {
    const out = [];
    let direct = 0;
    for (let i = 0; i < letters.length; i++) {
      await pause(60 + Math.random() * 80);
      const how = hows[i % hows.length];
      const r = await echo(id, letters[i], how);
      if (how === 'direct') {
        screens.get(id).write('\\b \\b');
        direct++;
      }
      out.push({ how, ...r });
    }
    screens.get(id).input('\\x15');
    return out;
  };
  // A command whose output ends with the line \`marker\`: the seconds from typing it to that
  // line's parse, the characters the emulator was given meanwhile, and the frames it drew.
  const flood = (id, command, marker) => {
    const term = screens.get(id);
    const run = { done: false, seconds: null, chars: 0, writes: 0, frames: 0 };
    const drawn = countFrames(term, () => { run.frames++; });
    const write = term.write;
    term.write = function (data, cb) { run.chars += data.length; run.writes++; return write.call(this, data, cb); };
    const t0 = performance.now();
    run.finished = new Promise((resolve) => {
      const watch = term.onWriteParsed(() => {
        if (!nearCursor(term, 4).includes(marker)) return;
        run.seconds = (performance.now() - t0) / 1000;
        run.done = true;
        watch.dispose();
        drawn.dispose();
        term.write = write;
        resolve(run);
      });
    });
    term.input(command + '\\r');
    return run;
  };
  return { nearCursor, echo, keys, flood };
})();`;

export const installProbes = (session) => session.exec(`${install} return true;`);

// Runs a command in a pane's shell until its answer is on screen: keystrokes sent before the
// pane listens are lost, so they are sent again until the answer comes.
export async function shellAnswers(session, paneId, command, answer, timeoutMs = 60000) {
  await installProbes(session);
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const seen = await session.exec(`const [id, command, answer] = arguments;
      const term = window.__qdPaneScreens.get(id);
      if (!term) return false;
      if (window.__qdProbes.nearCursor(term, 8).includes(answer)) return true;
      term.input(command);
      return false;`, paneId, command, answer);
    if (seen) return;
    await sleep(1500);
  }
  throw new Error(`no answer ${answer} in pane ${paneId}`);
}

// Gives the pane's shell a one-character prompt, so that echoes land on a short line.
export const shortPrompt = (session, paneId, tag) =>
  shellAnswers(session, paneId, `PS1='$ '; echo qd-${tag}-$((40+2))\r`, `qd-${tag}-42`);

// Keys into a pane; answers their timings (see `keys` above).
export const typeKeys = (session, paneId, letters, hows = ['typed']) =>
  session.execAsync(`const [id, letters, hows, done] = arguments;
    window.__qdProbes.keys(id, letters, hows).then(done, (e) => done({ error: String(e) }));`, paneId, letters, hows);

// A file of `megabytes` of numbered 100-byte lines; the terminal shows each with CR LF.
export function floodFile(file, megabytes) {
  const lines = Math.floor((megabytes * 1e6) / 100);
  const fd = fs.openSync(file, 'w');
  let chunk = '';
  for (let i = 1; i <= lines; i++) {
    chunk += `${String(i).padStart(12, '0')} ${'x'.repeat(86)}\n`;
    if (chunk.length > 1 << 20) {
      fs.writeSync(fd, chunk);
      chunk = '';
    }
  }
  fs.writeSync(fd, chunk);
  fs.closeSync(fd);
  return { file, bytes: lines * 101 };
}

// Starts `cat` of the file in the pane; `finished(session)` answers { seconds, rate (MB/s), frames
// (drawn per second) }.
export async function startFlood(session, paneId, flood, tag) {
  const marker = `qd-flood-${tag}-42`;
  await session.exec(`const [id, command, marker] = arguments;
    window.__qdFlood = window.__qdProbes.flood(id, command, marker);
    return true;`, paneId, `cat '${flood.file}'; echo qd-flood-${tag}-$((6*7))`, marker);
  return {
    // Whether the pane's emulator has been given output of the file yet.
    started: () => session.exec('return window.__qdFlood.chars > 1e6'),
    done: () => session.exec('return window.__qdFlood.done'),
    async finished(timeoutMs = 300000) {
      const r = await session.waitFor('const f = window.__qdFlood; return f.done ? { seconds: f.seconds, chars: f.chars, frames: f.frames } : null', timeoutMs);
      return { seconds: r.seconds, rate: flood.bytes / 1e6 / r.seconds, frames: r.frames / r.seconds };
    },
  };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

// The app on a deck of two shell panes side by side, `flooding` and `typing`, each with a short
// prompt.
export async function openTwoShells(sandbox) {
  const dir = path.join(sandbox.root, 'typing');
  writeProject(sandbox, dir, {
    id: '7e4b2c91-3d5a-4f60-9b8e-2a1c0d3e4f5a',
    panes: [
      { id: 'flooding', role: 'shell', title: 'Flood', cwd: dir, isMain: false, sizeWeight: 0.5 },
      { id: 'typing', role: 'git', title: 'Typing', cwd: dir, isMain: false, sizeWeight: 0.5 },
    ],
  });
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
  const { session } = app;
  await showShell(session);
  await clickRail(session, 'Projects & agents');
  await session.waitFor('return window.__qdPaneScreens && window.__qdPaneScreens.size === 2', 30000);
  await session.cmd('POST', '/timeouts', { script: 300000 });
  await installProbes(session);
  await shortPrompt(session, 'flooding', 'a');
  await shortPrompt(session, 'typing', 'b');
  return app;
}

export const LETTERS = 'abcdefghijklmno';

// A flood of the file in `flooding`, alone or with the keys typed into `typing` once it is under
// way; answers its rate, the frames it drew a second, the keys' timings and whether the flood
// still ran after the last key.
export async function floodRun(session, flood, tag, { typing = false } = {}) {
  const run = await startFlood(session, 'flooding', flood, tag);
  if (!typing) {
    const { rate, frames } = await run.finished();
    return { rate, frames };
  }
  const end = Date.now() + 60000;
  while (!(await run.started())) {
    if (Date.now() > end) throw new Error('the flood never reached its pane');
    await sleep(50);
  }
  const keys = await typeKeys(session, 'typing', LETTERS);
  const stillFlooding = !(await run.done());
  const { rate, frames } = await run.finished();
  return { keys, stillFlooding, rate, frames };
}

// The milliseconds from each key to its echo drawn; every echo must have been drawn.
export const drawnTimes = (keys) => {
  if (keys.error) throw new Error(keys.error);
  const missing = keys.filter((k) => k.drawn === null);
  assert(!missing.length, `keys whose echo was never drawn: ${missing.length} of ${keys.length}`);
  return keys.map((k) => k.drawn);
};
