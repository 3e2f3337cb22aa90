// Terminal output from child to screen in the real window: `cat` of a file in a deck pane, until
// the line after it has been parsed, against the emulator's best rate in the same page: the same
// kind of bytes written straight into the pane's own emulator in pieces built before the clock
// starts, at each of several sizes up to 16 MiB, two pieces queued so that the parser never waits.
// The best size of a round is its yardstick; rounds alternate the pane and the direct writes. It
// prints each round (with the share of the pane's run spent in the emulator's parser), the medians
// and the ratio pane / yardstick, then checks in one more pane run
// (not timed, since the check costs the page's thread) that the emulator was given the file byte
// for byte (CRC-32). Needs the test build (it reads the pane's emulator through the test build's
// pane map). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_terminal_throughput.mjs [MB] [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import { launch, makeSandbox, sleep } from '../tests/e2e/harness.mjs';
import { crcWatch, frameCounter } from '../tests/e2e/terminal-probes.mjs';

const megabytes = Number(process.argv[2] || 120);
const rounds = Math.max(1, Number(process.argv[3] || 5));
// Piece sizes of the direct writes, in characters.
const SIZES = [256 * 1024, 1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024];

const sandbox = makeSandbox('bench-deck-terminal');
const dir = path.join(sandbox.root, 'proj');
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"bench","version":"1.0.0","scripts":{}}');

// Lines of 100 bytes each, numbered, between two marker lines; the terminal gets each line with
// CR LF. The expected CRC-32 is of what the terminal shows from the first marker to the end of
// the last one.
const nonce = `${process.pid}-${Date.now()}`;
const begin = `qd-bench-begin-${nonce}`;
const end = `qd-bench-end-${nonce}`;
const file = path.join(sandbox.root, 'big.txt');
const line = (i) => `${String(i).padStart(12, '0')} ${'x'.repeat(86)}\n`;
const lines = Math.floor((megabytes * 1e6) / 100);
let expectedCrc = zlib.crc32(Buffer.from(`${begin}\r\n`));
let expectedBytes = begin.length + 2 + end.length;
{
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, `${begin}\n`);
  let chunk = '';
  const flush = () => {
    fs.writeSync(fd, chunk);
    const shown = Buffer.from(chunk.replace(/\n/g, '\r\n'));
    expectedCrc = zlib.crc32(shown, expectedCrc);
    expectedBytes += shown.length;
    chunk = '';
  };
  for (let i = 1; i <= lines; i++) {
    chunk += line(i);
    if (chunk.length > 1 << 20) flush();
  }
  flush();
  fs.writeSync(fd, `${end}\n`);
  fs.closeSync(fd);
  expectedCrc = zlib.crc32(Buffer.from(end), expectedCrc);
}
const screenBytes = (lines + 2) * 101;

// Page side: the joined text of the rows around the cursor (a row the terminal wrapped continues
// the one above, so no column count matters), pieces of numbered lines like the file's built once
// per size (two of each, so that no piece is written twice in a row), and a feeder that keeps two
// of them queued.
const pageHelpers = `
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
  const pieces = (size) => {
    window.__benchPieces ??= new Map();
    if (!window.__benchPieces.has(size)) {
      const built = [];
      let n = 1;
      for (let k = 0; k < 2; k++) {
        const parts = [];
        let length = 0;
        while (length < size) {
          let l = String(n++).padStart(12, '0') + ' ' + 'x'.repeat(86) + '\\r\\n';
          if (length + l.length > size) l = 'x'.repeat(size - length);
          parts.push(l);
          length += l.length;
        }
        built.push(parts.join(''));
      }
      window.__benchPieces.set(size, built);
    }
    return window.__benchPieces.get(size);
  };
  // Writes whole pieces until at least total characters are parsed; answers characters and seconds.
  const feed = (term, total, size, done) => {
    const ready = pieces(size);
    let sent = 0, parsed = 0, queued = 0, k = 0;
    const t0 = performance.now();
    const next = () => {
      while (queued < 2 && sent < total) {
        const piece = ready[k++ % 2];
        sent += piece.length;
        queued++;
        term.write(piece, () => {
          queued--;
          parsed += piece.length;
          if (parsed === sent && sent >= total) done({ chars: parsed, seconds: (performance.now() - t0) / 1000 });
          else next();
        });
      }
    };
    next();
  };`;

const answers = path.join(sandbox.root, 'answers.txt');
fs.writeFileSync(answers, `${dir}\n`);
sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
const app = await launch(sandbox);
const { session } = app;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mbs = (bytes, seconds) => bytes / 1e6 / seconds;
const kib = (n) => (n >= 1 << 20 ? `${n / (1 << 20)} MiB` : `${(n / 1024).toFixed(0)} KiB`);
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
try {
  await session.cmd('POST', '/timeouts', { script: 600000 });
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  await session.waitFor(`const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Projects & agents'));
    if (b) b.click();
    return !!b;`, 15000);
  await session.waitFor('return !!document.querySelector(".workspace-sidebar select")');
  await session.exec(`const s = document.querySelector('.workspace-sidebar select');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'analysis');
    s.dispatchEvent(new Event('change', { bubbles: true }));
    [...document.querySelectorAll('.workspace-sidebar button')].filter((b) => b.textContent === 'Browse').at(-1).click();`);
  await session.waitFor(`return [...document.querySelectorAll('.workspace-sidebar input')].some((i) => i.value === arguments[0])`, 10000, dir);
  await session.exec(`[...document.querySelectorAll('.workspace-sidebar button')].find((b) => b.textContent === 'Create workspace').click();`);
  const paneId = await session.waitFor(
    `const p = document.querySelector('.xterm-pane[data-role="shell"]'); return p && window.__qdPaneScreens.get(p.dataset.paneId) ? p.dataset.paneId : null;`,
    30000,
  );

  // The shell is ready once it has run a command of ours: its answer, not a prompt that a narrow
  // pane may wrap or clip, tells. Keystrokes sent before the pane listens are lost, so they are
  // sent again until the answer comes.
  const ready = `const [id, command, answer] = arguments; ${pageHelpers}
    const term = window.__qdPaneScreens.get(id);
    if (nearCursor(term, 6).includes(answer)) return true;
    term.input(command);
    return false;`;
  {
    const until = Date.now() + 60000;
    let seen = false;
    while (!seen && Date.now() < until) {
      seen = await session.exec(ready, paneId, 'echo qd-bench-$((40+2))-ready\r', 'qd-bench-42-ready');
      if (!seen) await sleep(1500);
    }
    if (!seen) throw new Error('the pane\'s shell never answered');
  }

  // One pane run: the time from typing the command to the parse of the line it prints after the
  // file, and the sizes of the pieces the emulator was given meanwhile.
  const paneRun = (round, command = `cat '${file}'`) =>
    session.execAsync(`const [id, command, round, done] = arguments; ${pageHelpers} ${frameCounter}
      const term = window.__qdPaneScreens.get(id);
      const answer = 'qd-bench-' + round + '-42';
      const sizes = [];
      let frames = 0;
      const drawn = countFrames(term, () => { frames++; });
      const write = term.write;
      term.write = function (data, cb) { sizes.push(data.length); return write.call(this, data, cb); };
      // The time inside the emulator's parser (an internal of the installed version; where it is
      // missing the share is not measured): the rest of the run is the page's other work, the
      // transport's part of it included.
      const handler = term._core && term._core._inputHandler;
      const parse = handler && typeof handler.parse === 'function' ? handler.parse : null;
      let parseMs = 0;
      if (parse) handler.parse = function (...args) {
        const start = performance.now();
        try { return parse.apply(this, args); } finally { parseMs += performance.now() - start; }
      };
      const unwrap = () => { term.write = write; if (parse) handler.parse = parse; };
      let t0 = 0;
      const watch = term.onWriteParsed(() => {
        if (!nearCursor(term, 4).includes(answer)) return;
        const seconds = (performance.now() - t0) / 1000;
        watch.dispose();
        drawn.dispose();
        clearTimeout(giveUp);
        unwrap();
        done({ seconds, sizes, frames, parseSeconds: parse ? parseMs / 1000 : null });
      });
      // A run that never ends (the command lost) fails the bench instead of holding it.
      const giveUp = setTimeout(() => { watch.dispose(); drawn.dispose(); unwrap(); done({ error: 'no end after 580 s', sizes }); }, 580000);
      t0 = performance.now();
      term.input(command + "; echo qd-bench-" + round + "-$((6*7))\\r");`, paneId, command, round).then((r) => {
      if (r.error) throw new Error(`pane run ${typeof round === "number" ? round + 1 : round}: ${r.error}`);
      return r;
    });
  const directRun = (size) =>
    session.execAsync(`const [id, total, size, done] = arguments; ${pageHelpers}
      feed(window.__qdPaneScreens.get(id), total, size, done);`, paneId, screenBytes, size);

  // Both paths warm up on a part of the bytes, not counted; the direct one builds its pieces.
  await paneRun('warm-up', `head -n ${Math.min(Math.round(lines / 4), 200000)} '${file}'`);
  for (const size of SIZES) await session.execAsync(`const [id, size, done] = arguments; ${pageHelpers}
    feed(window.__qdPaneScreens.get(id), 2 * size, size, done);`, paneId, size);

  const paneRates = [];
  const yardRates = [];
  const ratios = [];
  const bySize = new Map(SIZES.map((s) => [s, []]));
  const bestSizes = [];
  for (let r = 0; r < rounds; r++) {
    // Rounds alternate: the pane first and the sizes rising, then the sizes falling and the pane.
    const order = r % 2 === 0 ? ['pane', ...SIZES] : [...[...SIZES].reverse(), 'pane'];
    let pane = null;
    const direct = new Map();
    for (const what of order) {
      if (what === 'pane') pane = await paneRun(r);
      else {
        const run = await directRun(what);
        direct.set(what, mbs(run.chars, run.seconds));
      }
    }
    const paneRate = mbs(screenBytes, pane.seconds);
    const [bestSize, yard] = [...direct].reduce((a, b) => (b[1] > a[1] ? b : a));
    for (const [size, rate] of direct) bySize.get(size).push(rate);
    paneRates.push(paneRate);
    yardRates.push(yard);
    ratios.push(paneRate / yard);
    bestSizes.push(bestSize);
    const pieces = pane.sizes.filter((n) => n > 0);
    console.log(`round ${r + 1}: pane ${paneRate.toFixed(1)} MB/s in ${pieces.length} writes of median ${kib(median(pieces))}, ` +
      `${(pane.frames / pane.seconds).toFixed(1)} frames a second, ` +
      `${pane.parseSeconds === null ? 'parse share not measured' : `${((100 * pane.parseSeconds) / pane.seconds).toFixed(0)}% of the run in the parser`}; ` +
      `direct ${SIZES.map((s) => `${kib(s)} ${direct.get(s).toFixed(1)}`).join(', ')} MB/s; ` +
      `pane / best (${kib(bestSize)}) ${(paneRate / yard).toFixed(2)}; load ${load()}`);
  }

  // The check: every byte of the file, in order, as the terminal shows it.
  await session.exec(crcWatch, paneId, begin, end);
  await paneRun('check');
  const watch = await session.exec('return { state: window.__crcWatch.state, crc: window.__crcWatch.crc, bytes: window.__crcWatch.bytes }');
  const exact = watch.state === 'done' && watch.crc === expectedCrc && watch.bytes === expectedBytes;

  const mb = (screenBytes / 1e6).toFixed(0);
  console.log(`deck terminal throughput (${mb} MB, ${rounds} rounds, medians): pane ${median(paneRates).toFixed(1)} MB/s, ` +
    `emulator's best ${median(yardRates).toFixed(1)} MB/s (direct: ${SIZES.map((s) => `${kib(s)} ${median(bySize.get(s)).toFixed(1)}`).join(', ')}); ` +
    `pane / emulator's best ${median(ratios).toFixed(2)} (rounds ${ratios.map((x) => x.toFixed(2)).join(' ')}); ` +
    `CRC ${exact ? 'exact' : `WRONG (${JSON.stringify(watch)}, expected ${expectedCrc} over ${expectedBytes} bytes)`}; load ${load()}`);
  if (!exact) process.exitCode = 1;
} finally {
  await app.close();
  sandbox.cleanup();
}
