// Terminal output from child to screen in the real window: `cat` of a file in a deck pane, until
// the line after it has been parsed, against xterm.js parsing the same kind of bytes written
// straight into the same emulator from page script. The yardstick does the same work as the pane,
// interleaved with it in one run: in each round the pane, xterm.js fed the very piece sizes the
// pane's emulator was last given, and xterm.js fed its best piece size (chosen once at the start
// from a few candidates), in alternating order, all kept at most the pane's high-water mark
// ahead of the parser. It prints each round and the medians of both ratios (pane / same pieces,
// pane / best size). Needs the test build (it reads the pane's emulator through the test build's
// pane map). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_terminal_throughput.mjs [MB] [rounds]
import fs from 'node:fs';
import path from 'node:path';

import { launch, makeSandbox, sleep } from '../tests/e2e/harness.mjs';

const megabytes = Number(process.argv[2] || 200);
const rounds = Math.max(1, Number(process.argv[3] || 5));
// What the pane lets its emulator queue before it holds the session (OUTPUT_HIGH_WATER).
const HIGH_WATER = 1 << 20;
// Piece sizes xterm.js's best is chosen from: up to the high-water mark, since a pane never lets
// its emulator queue more (one larger write is parsed without a frame drawn, which the terminal's
// own writes avoid).
const CANDIDATE_SIZES = [64 * 1024, 256 * 1024, 400 * 1000, 1024 * 1024];

const sandbox = makeSandbox('bench-deck-terminal');
const dir = path.join(sandbox.root, 'proj');
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"bench","version":"1.0.0","scripts":{}}');

// Lines of 100 bytes each, numbered; the terminal gets each with CR LF (101 bytes).
const file = path.join(sandbox.root, 'big.txt');
const line = (i) => `${String(i).padStart(12, '0')} ${'x'.repeat(86)}\n`;
const lines = Math.floor((megabytes * 1024 * 1024) / 100);
{
  const fd = fs.openSync(file, 'w');
  let chunk = '';
  for (let i = 1; i <= lines; i++) {
    chunk += line(i);
    if (chunk.length > 1 << 20) {
      fs.writeSync(fd, chunk);
      chunk = '';
    }
  }
  fs.writeSync(fd, chunk);
  fs.closeSync(fd);
}
const screenBytes = lines * 101;

// Page side, shared by the scripts below: the joined text of the rows around the cursor (a row
// the terminal wrapped continues the one above, so no column count matters), and a feeder that
// writes pieces of numbered lines like the file's while at most HIGH_WATER characters wait.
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
  const period = () => {
    if (!window.__benchPeriod) {
      const parts = [];
      for (let i = 1; i <= 80000; i++) parts.push(String(i).padStart(12, '0') + ' ' + 'x'.repeat(86) + '\\r\\n');
      window.__benchPeriod = parts.join('');
    }
    return window.__benchPeriod;
  };
  const feed = (term, total, sizeAt, high, done) => {
    const text = period();
    let sent = 0, parsed = 0, queued = 0, at = 0, k = 0;
    const t0 = performance.now();
    const next = () => {
      while (queued < high && sent < total) {
        const n = Math.min(sizeAt(k++), total - sent);
        let piece;
        if (at + n <= text.length) piece = text.slice(at, at + n);
        else piece = text.slice(at) + text.slice(0, n - (text.length - at));
        at = (at + n) % text.length;
        sent += n;
        queued += n;
        term.write(piece, () => {
          queued -= n;
          parsed += n;
          if (parsed === total) done((performance.now() - t0) / 1000);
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
    const end = Date.now() + 60000;
    let seen = false;
    while (!seen && Date.now() < end) {
      seen = await session.exec(ready, paneId, 'echo qd-bench-$((40+2))-ready\r', 'qd-bench-42-ready');
      if (!seen) await sleep(1500);
    }
    if (!seen) throw new Error('the pane\'s shell never answered');
  }

  // One pane run: the time from typing the command to the parse of the line it prints after the
  // file, and the sizes of the pieces the emulator was given meanwhile.
  const paneRun = (round, command = `cat '${file}'`) =>
    session.execAsync(`const [id, command, round, done] = arguments; ${pageHelpers}
      const term = window.__qdPaneScreens.get(id);
      const answer = 'qd-bench-' + round + '-42';
      const sizes = [];
      const write = term.write;
      term.write = function (data, cb) { sizes.push(data.length); return write.call(this, data, cb); };
      let t0 = 0;
      const watch = term.onWriteParsed(() => {
        if (!nearCursor(term, 4).includes(answer)) return;
        const seconds = (performance.now() - t0) / 1000;
        watch.dispose();
        clearTimeout(giveUp);
        term.write = write;
        done({ seconds, sizes });
      });
      // A run that never ends (the command lost) fails the bench instead of holding it.
      const giveUp = setTimeout(() => { watch.dispose(); term.write = write; done({ error: 'no end after 280 s', sizes }); }, 280000);
      t0 = performance.now();
      term.input(command + "; echo qd-bench-" + round + "-$((6*7))\\r");`, paneId, command, round).then((r) => {
      if (r.error) throw new Error(`pane run ${typeof round === "number" ? round + 1 : round}: ${r.error}`);
      return r;
    });
  const directRun = (sizes) =>
    session.execAsync(`const [id, total, sizes, high, done] = arguments; ${pageHelpers}
      feed(window.__qdPaneScreens.get(id), total, (k) => sizes[k % sizes.length], high, done);`, paneId, screenBytes, sizes, HIGH_WATER);

  // The pane's path warms up as the yardsticks do in the calibration below: a part of the file,
  // not counted.
  await paneRun('warm-up', `head -n ${Math.min(Math.round(lines / 4), 200000)} '${file}'`);

  // xterm.js's best piece size, on a part of the bytes: each size in rising, falling and rising
  // order, its median run counting, so that neither warming up nor one lucky run decides.
  const calibration = Math.min(Math.round(screenBytes / 4), 20 * 1e6);
  const runs = new Map(CANDIDATE_SIZES.map((size) => [size, []]));
  for (const size of [...CANDIDATE_SIZES, ...[...CANDIDATE_SIZES].reverse(), ...CANDIDATE_SIZES]) {
    const seconds = await session.execAsync(`const [id, total, size, high, done] = arguments; ${pageHelpers}
      feed(window.__qdPaneScreens.get(id), total, () => size, high, done);`, paneId, calibration, size, HIGH_WATER);
    runs.get(size).push(mbs(calibration, seconds));
  }
  const rates = new Map([...runs].map(([size, r]) => [size, median(r)]));
  const [best] = [...rates].reduce((a, b) => (b[1] > a[1] ? b : a));
  console.log(`xterm.js piece sizes tried (MB/s): ${[...rates].map(([size, rate]) => `${(size / 1024).toFixed(0)} KiB ${rate.toFixed(1)}`).join(', ')}; ` +
    `best ${(best / 1024).toFixed(0)} KiB`);

  const sameRatios = [];
  const bestRatios = [];
  const paneRates = [];
  const sameRates = [];
  const bestRates = [];
  let lastSizes = null;
  for (let r = 0; r < rounds; r++) {
    let pane = null;
    let same = null;
    let bestSeconds = null;
    const runPane = async () => {
      pane = await paneRun(r);
      lastSizes = pane.sizes.filter((n) => n > 0);
    };
    // The first round has no pane pieces yet, so its pane run comes first; later rounds alternate.
    const order = r % 2 === 0 ? ['pane', 'same', 'best'] : ['best', 'same', 'pane'];
    for (const what of order) {
      if (what === 'pane') await runPane();
      else if (what === 'same') same = await directRun(lastSizes);
      else bestSeconds = await directRun([best]);
    }
    const paneRate = mbs(screenBytes, pane.seconds);
    const sameRate = mbs(screenBytes, same);
    const bestRate = mbs(screenBytes, bestSeconds);
    paneRates.push(paneRate);
    sameRates.push(sameRate);
    bestRates.push(bestRate);
    sameRatios.push(paneRate / sameRate);
    bestRatios.push(paneRate / bestRate);
    const pieces = pane.sizes;
    console.log(`round ${r + 1} (${order.join(', ')}): pane ${paneRate.toFixed(1)} MB/s in ${pieces.length} writes of median ` +
      `${(median(pieces) / 1024).toFixed(0)} KiB; xterm.js same pieces ${sameRate.toFixed(1)} MB/s; ` +
      `best size ${bestRate.toFixed(1)} MB/s`);
  }
  const mb = (screenBytes / 1e6).toFixed(0);
  console.log(`deck terminal throughput (${mb} MB, ${rounds} rounds, medians): pane ${median(paneRates).toFixed(1)} MB/s, ` +
    `xterm.js same pieces ${median(sameRates).toFixed(1)} MB/s, best size (${(best / 1024).toFixed(0)} KiB) ` +
    `${median(bestRates).toFixed(1)} MB/s; pane / same pieces ${median(sameRatios).toFixed(2)}, ` +
    `pane / best size ${median(bestRatios).toFixed(2)}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
