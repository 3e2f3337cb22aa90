// When the idle app's threads wake, second by second: the deck (or Home) opened as the idle bench
// opens it, then each thread of the app and its web process that woke in the measured time, with
// its wakeups per second in a row of columns ("+" for ten or more; the number before the row is the
// exact total), to tell a steady timer from bursts after the polls or a garbage collection.
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/idle_timeline.mjs [seconds] [home|deck]
import fs from 'node:fs';

import { launch, makeSandbox, productBinary, sleep } from '../tests/e2e/harness.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { sameSettings } from './idle_settings.mjs';

const seconds = Math.max(1, Number(process.argv[2] || 40));
const state = process.argv[3] || 'deck';
const settleMs = Number(process.env.SETTLE_MS || 15000);
const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return ''; } };

function threadsOf(pid) {
  const out = new Map();
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch {}
  for (const tid of tasks) {
    const s = read(`/proc/${pid}/task/${tid}/status`);
    const n = (f) => Number((s.match(new RegExp(`^${f}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    out.set(tid, { name: (s.match(/^Name:\s+(.*)$/m) || [0, '?'])[1], switches: n('voluntary_ctxt_switches') + n('nonvoluntary_ctxt_switches') });
  }
  return out;
}

const sandbox = makeSandbox('bench-idle-timeline');
sameSettings(sandbox.env, sandbox.home);
const app = await launch(sandbox, undefined, undefined, productBinary);
try {
  const { session } = app;
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  await session.waitFor('return !!document.querySelector(".eco-page, .eco-agent-stage")', 15000);
  if (state === 'deck') await openFullStackDeck(session, sandbox);
  await sleep(settleMs);
  const pid = appPid(sandbox, productBinary);
  const web = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p) && /WebKitWebProcess/.test((() => { try { return fs.readlinkSync(`/proc/${p}/exe`); } catch { return ''; } })()) &&
    Number(read(`/proc/${p}/stat`).split(') ')[1]?.split(' ')[1]) === pid);
  const procs = [['app', pid], ...web.map((w) => ['web', Number(w)])];
  const rows = new Map();
  let last = new Map(procs.map(([, p]) => [p, threadsOf(p)]));
  for (let t = 0; t < seconds; t++) {
    await sleep(1000);
    for (const [kind, p] of procs) {
      const now = threadsOf(p);
      for (const [tid, v] of now) {
        const key = `${kind} ${tid} ${v.name}`;
        if (!rows.has(key)) rows.set(key, new Array(seconds).fill(0));
        rows.get(key)[t] = v.switches - (last.get(p).get(tid)?.switches ?? v.switches);
      }
      last.set(p, now);
    }
  }
  for (const [key, xs] of [...rows].sort((a, b) => b[1].reduce((x, y) => x + y, 0) - a[1].reduce((x, y) => x + y, 0))) {
    const sum = xs.reduce((x, y) => x + y, 0);
    if (sum > 0) console.log(`${key.padEnd(34)} ${String(sum).padStart(4)}  ${xs.map((x) => (x > 9 ? '+' : String(x))).join('')}`);
  }
} finally {
  await app.close();
  sandbox.cleanup();
}
