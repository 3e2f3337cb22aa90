// A keystroke's echo in a deck pane, in the real window: from the key to the frame that draws its
// echo, against the yardstick of the same echo written straight into the pane's emulator, the two
// interleaved key by key. Prints the median and the 99th percentile of both and their ratios, and
// where the typed keys' time goes: the native stages come from the trace of a test build (the key's
// message reaching the app's GTK thread, then the session's writer, written to the terminal, read
// back, sent as an event, the GTK thread taking the event), the page's from the emulator (the echo
// handed to it, parsed, drawn). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_key_echo.mjs [keys]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launch, makeSandbox } from '../tests/e2e/harness.mjs';
import { clickRail, showShell, writeProject } from '../tests/e2e/pages.mjs';
import { installProbes, median, percentile, shortPrompt, typeKeys } from '../tests/e2e/terminal-probes.mjs';

const keys = Math.max(2, Number(process.argv[2] || 200));
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
// Neighbouring keys differ, so that an echo is never taken for the one before it.
const ALPHABET = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
const PER_LINE = 40;

const sandbox = makeSandbox('bench-deck-echo');
const dir = path.join(sandbox.root, 'echo');
writeProject(sandbox, dir, { id: '2f6d8a10-5c4b-4e3a-9f1e-7b0c2d4e6a8b' });
const trace = path.join(sandbox.root, 'pty-trace.txt');
sandbox.env.QUELMARIS_DRELVAUNT_TEST_PTY_TRACE = trace;
sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
const { session } = app;
try {
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  await showShell(session);
  await clickRail(session, 'Projects & agents');
  await session.waitFor('return window.__qdPaneScreens && window.__qdPaneScreens.size === 1', 30000);
  await session.cmd('POST', '/timeouts', { script: 300000 });
  const paneId = await session.exec('return [...window.__qdPaneScreens.keys()][0]');
  await installProbes(session);
  await shortPrompt(session, paneId, 'echo');
  // Warm-up, not counted.
  await typeKeys(session, paneId, ALPHABET.slice(0, 20), ['typed', 'direct']);

  const typed = [];
  const direct = [];
  let at = 0;
  while (typed.length < keys) {
    const letters = Array.from({ length: PER_LINE }, () => ALPHABET[at++ % ALPHABET.length]).join('');
    // Lines alternate which of the two goes first.
    const hows = typed.length / (PER_LINE / 2) % 2 ? ['direct', 'typed'] : ['typed', 'direct'];
    const r = await typeKeys(session, paneId, letters, hows);
    if (r.error) throw new Error(r.error);
    for (const k of r) {
      if (k.drawn === null) throw new Error(`a ${k.how} echo was never drawn`);
      (k.how === 'typed' ? typed : direct).push(k);
    }
  }
  typed.length = Math.min(typed.length, keys);
  direct.length = Math.min(direct.length, keys);

  // The native stages of each typed key: the first trace line of each stage within the key's time.
  const lines = fs.existsSync(trace)
    ? fs.readFileSync(trace, 'utf8').trim().split('\n').map((l) => {
      const [stage, us, , bytes] = l.split(' ');
      return { stage, ms: Number(us) / 1000, bytes: Number(bytes) };
    })
    : [];
  const order = ['received', 'queued', 'written', 'read', 'emit', 'flush'];
  const stages = { 'key to app': [], 'app to writer': [], 'writer to terminal': [], 'terminal to read': [], 'read to event': [],
    'event to main thread': [], 'main thread to emulator': [], 'emulator parse': [], 'parse to drawn': [] };
  let traced = 0;
  for (const k of typed) {
    const times = [];
    let from = k.wall - 1;
    for (const stage of order) {
      const hit = lines.find((l) => l.stage === stage && l.ms >= from && l.ms <= k.wall + k.drawn);
      if (!hit) break;
      times.push(hit.ms - k.wall);
      from = hit.ms;
    }
    if (times.length === order.length && k.arrived !== null) {
      traced++;
      stages['key to app'].push(times[0]);
      stages['app to writer'].push(times[1] - times[0]);
      stages['writer to terminal'].push(times[2] - times[1]);
      stages['terminal to read'].push(times[3] - times[2]);
      stages['read to event'].push(times[4] - times[3]);
      stages['event to main thread'].push(times[5] - times[4]);
      stages['main thread to emulator'].push(k.arrived - times[5]);
    }
    if (k.arrived !== null) {
      stages['emulator parse'].push(k.parsed - k.arrived);
      stages['parse to drawn'].push(k.drawn - k.parsed);
    }
  }
  // The same last stage of the direct feed: a typed echo that waits longer for its frame than a
  // direct one does is missing frames the direct one catches.
  const directFrame = direct.filter((k) => k.parsed !== null).map((k) => k.drawn - k.parsed);
  const drawn = (xs) => xs.map((k) => k.drawn);
  const [tm, tp] = [median(drawn(typed)), percentile(drawn(typed), 99)];
  const [dm, dp] = [median(drawn(direct)), percentile(drawn(direct), 99)];
  console.log(`where a typed key's time goes (medians and 90th percentiles over ${traced} traced keys, ms): ` +
    Object.entries(stages).map(([name, xs]) => `${name} ${median(xs).toFixed(2)} (p90 ${percentile(xs, 90).toFixed(1)})`).join(', ') +
    `; the direct feed's parse to drawn ${median(directFrame).toFixed(2)} (p90 ${percentile(directFrame, 90).toFixed(1)})`);
  console.log(`deck key echo (${typed.length} keys each, interleaved): key to drawn median ${tm.toFixed(1)} ms, p99 ${tp.toFixed(1)} ms; ` +
    `emulator fed the echo directly median ${dm.toFixed(1)} ms, p99 ${dp.toFixed(1)} ms; ` +
    `ratio median ${(tm / dm).toFixed(2)}, p99 ${(tp / dp).toFixed(2)}; load ${load()}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
