// When the idle app's threads wake, second by second: the deck (or Home) opened as the idle bench
// opens it, then each thread of the app and its web process that woke in the measured time, with
// its wakeups per second in a row of columns ("+" for ten or more; the number before the row is the
// exact total), to tell a steady timer from bursts after the polls or a garbage collection.
// GC=1 runs the web process with the engine's collection log and adds a row of the collections
// begun in each second (E eden, F full), to tell a collection's burst from a timer.
// TIMERS=1 names the engine's timers that fire on the web process's threads, second by second: gdb
// stops where a GLib source is dispatched (WebKit's run loop clears a timer source's ready time
// before it calls the timer) and reads the source's name. Each stop is itself a wakeup, so the
// thread rows of such a run are not the idle figures.
// STACKS=1 then prints where the web process's busiest threads wait (gdb, at the end of the measure),
// to tell its unnamed threads apart: a thread's name alone often is only the process's.
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/idle_timeline.mjs [seconds] [home|deck]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';

import { launch, makeSandbox, productBinary, sleep } from '../tests/e2e/harness.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { sameSettings } from './idle_settings.mjs';
import { read, threadsOf } from './proc_threads.mjs';

const seconds = Math.max(1, Number(process.argv[2] || 40));
const state = process.argv[3] || 'deck';
const settleMs = Number(process.env.SETTLE_MS || 15000);

// Attaches gdb to pid and records each timer source it sees dispatched: the thread (gdb's number,
// 1 being the main thread), the source's name (the field after the public GSource's list links),
// and when, by the clock this script reads.
function watchTimers(pid) {
  const script = `set pagination off
set confirm off
python import time
break g_source_set_ready_time if $rsi == -1
commands
silent
printf "fired %d %s\\n", $_thread, *(char**)($rdi+80)
python print("at %.3f" % time.time(), flush=True)
continue
end
continue
`;
  const file = `/tmp/idle-timeline-gdb-${pid}`;
  fs.writeFileSync(file, script);
  const gdb = spawn('gdb', ['-p', String(pid), '-batch', '-x', file], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  gdb.stdout.on('data', (d) => (out += d));
  const ended = new Promise((r) => gdb.once('exit', r));
  return {
    async stop() {
      gdb.kill('SIGINT');
      await Promise.race([ended, sleep(5000)]);
      if (gdb.exitCode === null && gdb.signalCode === null) gdb.kill('SIGKILL');
      fs.rmSync(file, { force: true });
      const fired = [];
      let pending = null;
      for (const line of out.split('\n')) {
        const f = /^fired (\d+) (.*)$/.exec(line);
        if (f) pending = { thread: Number(f[1]), name: f[2] };
        const a = /^at ([\d.]+)$/.exec(line);
        if (a && pending) { fired.push({ ...pending, at: Number(a[1]) * 1000 }); pending = null; }
      }
      return fired;
    },
  };
}

const sandbox = makeSandbox('bench-idle-timeline');
sameSettings(sandbox.env, sandbox.home);
if (process.env.GC) sandbox.env.JSC_logGC = '1';
const app = await launch(sandbox, undefined, undefined, productBinary);
// Collections begun, by the time they were logged; the measured window picks its seconds from them.
const collections = [];
let logged = '';
app.driver.proc.stderr.on('data', (d) => {
  logged += d;
  const lines = logged.split('\n');
  logged = lines.pop();
  for (const l of lines) {
    const m = /=> (Eden|Full)Collection/.exec(l);
    if (m) collections.push({ at: Date.now(), kind: m[1][0] });
  }
});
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
  const timers = process.env.TIMERS ? procs.filter(([kind]) => kind === 'web').map(([, p]) => watchTimers(p)) : [];
  if (timers.length > 0) await sleep(3000);
  let last = new Map(procs.map(([, p]) => [p, threadsOf(p)]));
  const start = Date.now();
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
  for (const watch of timers) {
    const fired = await watch.stop();
    const byName = new Map();
    for (const f of fired) {
      const t = Math.floor((f.at - start) / 1000);
      if (t < 0 || t >= seconds) continue;
      const key = `timer ${f.thread} ${f.name}`;
      if (!byName.has(key)) byName.set(key, new Array(seconds).fill(0));
      byName.get(key)[t]++;
    }
    for (const [key, xs] of [...byName].sort((a, b) => b[1].reduce((x, y) => x + y, 0) - a[1].reduce((x, y) => x + y, 0)))
      console.log(`${key.slice(0, 60).padEnd(60)} ${String(xs.reduce((x, y) => x + y, 0)).padStart(4)}  ${xs.map((x) => (x > 9 ? '+' : String(x))).join('')}`);
  }
  if (process.env.GC) {
    const marks = new Array(seconds).fill('.');
    for (const c of collections) {
      const t = Math.floor((c.at - start) / 1000);
      if (t >= 0 && t < seconds) marks[t] = marks[t] === 'F' ? 'F' : c.kind;
    }
    console.log(`${'collections (E eden, F full)'.padEnd(34)} ${String(collections.filter((c) => c.at >= start && c.at < start + seconds * 1000).length).padStart(4)}  ${marks.join('')}`);
  }
  for (const [key, xs] of [...rows].sort((a, b) => b[1].reduce((x, y) => x + y, 0) - a[1].reduce((x, y) => x + y, 0))) {
    const sum = xs.reduce((x, y) => x + y, 0);
    if (sum > 0) console.log(`${key.padEnd(34)} ${String(sum).padStart(4)}  ${xs.map((x) => (x > 9 ? '+' : String(x))).join('')}`);
  }
  if (process.env.STACKS) {
    const busy = [...rows].filter(([key]) => key.startsWith('web ')).map(([key, xs]) => [key.split(' ')[1], xs.reduce((x, y) => x + y, 0)])
      .filter(([, sum]) => sum > 0).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([tid]) => tid);
    for (const [, p] of procs.filter(([kind]) => kind === 'web')) {
      const out = spawnSync('gdb', ['-p', String(p), '-batch', '-ex', 'set pagination off', '-ex', 'thread apply all bt 14'], { encoding: 'utf8' }).stdout || '';
      for (const block of out.split(/\n(?=Thread \d+ )/)) {
        const lwp = /LWP (\d+)/.exec(block)?.[1];
        if (lwp && busy.includes(lwp)) console.log(block.split('\n').map((l) => `      ${l}`).join('\n'));
      }
    }
  }
} finally {
  await app.close();
  sandbox.cleanup();
}
