// What the app costs while nobody touches it, against WebKit's own MiniBrowser showing the app's
// own front end from files with the same compositing (none), window size (1400x900) and GTK
// settings, in the same Xvfb, in rounds interleaved with the app's (app, browser, app, browser...).
// Two states of the app: Home right after start, and the project deck with the three panes of the
// "V3 Full Stack" layout (the Main Agent, not signed in, running nothing; the dev server, here a
// shell; the git shell), both shells showing a prompt. The browser has no native side, so it shows
// that front end's start screen in both; that is the figure each state is judged against.
//
// Per process of the tree (the app, its web process, its network process, any GPU process, and the
// programs in the panes, printed apart and not counted in the app's figure) over the measured
// seconds: processor time from /proc/<pid>/stat (utime + stime, all threads, dead ones included)
// and wakeups, the voluntary and involuntary context switches of /proc/<pid>/task/*/status summed
// over the threads alive at the end (a thread that ends in between takes its switches with it).
// THREADS=1 prints the threads that woke most, per process, to find what wakes; STACKS=1 beside it
// prints where the app's busiest threads wait (needs gdb).
//
// Needs the product (scripts/build) and build-test/bench/bench_window_size.so. Run inside Xvfb and a
// D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/idle_vs_minibrowser.mjs [seconds] [rounds] [states]
// seconds: measured per round (60); rounds: per side and state (5); states: "home,deck" (both).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launch, makeSandbox, productBinary, repo, sleep, testBuild } from '../tests/e2e/harness.mjs';
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';
import { sameSettings } from './idle_settings.mjs';
import { processTree, read, threadsOf } from './proc_threads.mjs';

const seconds = Math.max(1, Number(process.argv[2] || 60));
const rounds = Math.max(1, Number(process.argv[3] || 5));
const states = (process.argv[4] || 'home,deck').split(',').filter(Boolean);
for (const s of states) if (!['home', 'deck'].includes(s)) throw new Error(`unknown state ${s}`);
// Time after the page is up and before the measure, for start-up timers and fits to end.
const settleMs = Number(process.env.SETTLE_MS || 15000);
const showThreads = !!process.env.THREADS;
const minibrowser = process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const sizer = path.join(testBuild, 'bench/bench_window_size.so');
for (const f of [productBinary, sizer, minibrowser]) if (!fs.existsSync(f)) throw new Error(`missing ${f}`);
const ticksPerSecond = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

const work = fs.mkdtempSync(path.join(testBuild, 'bench-idle-'));
// The front end as the app packs it, but with relative paths so that it loads from files.
const built = spawnSync('npx', ['vite', 'build', '--base=./', '--outDir', path.join(work, 'ui'), '--emptyOutDir', '--logLevel', 'error'],
  { cwd: path.join(repo, 'ui'), stdio: 'inherit' });
if (built.status !== 0) throw new Error('the front end did not build');


function kindOf(pid, appExe) {
  let exe = '';
  try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch {}
  if (exe === appExe) return 'app';
  if (/WebKitWebProcess/.test(exe)) return 'web';
  if (/WebKitNetworkProcess/.test(exe)) return 'network';
  if (/WebKitGPUProcess/.test(exe)) return 'gpu';
  if (/bwrap|xdg-dbus-proxy/.test(exe)) return 'sandbox';
  return 'other';
}

// One reading of a process: its processor ticks and, per thread, its context switches.
function sample(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return null;
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { ticks: Number(f[11]) + Number(f[12]), threads: threadsOf(pid) };
}

const ppidOf = (pid) => { const stat = read(`/proc/${pid}/stat`); return stat ? Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) : 0; };

// Processor ms/s and wakeups/s per kind of process over `seconds`, for the tree under root.
async function measureTree(root, appExe) {
  const pids = processTree(root);
  const before = new Map(pids.map((pid) => [pid, sample(pid)]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const byKind = {};
  const busiest = [];
  for (const pid of processTree(root)) {
    const b = before.get(pid);
    const a = sample(pid);
    if (!a) continue;
    const kind = kindOf(pid, appExe);
    const k = (byKind[kind] ??= { ms: 0, wakeups: 0, collector: 0 });
    k.ms += ((a.ticks - (b ? b.ticks : 0)) * 1000) / ticksPerSecond / elapsed;
    for (const [tid, t] of a.threads) {
      const was = b?.threads.get(tid)?.switches ?? 0;
      const rate = (t.switches - was) / elapsed;
      k.wakeups += rate;
      // The script heap's marking helpers run only during a full collection, which the engine
      // times itself: a round that holds one wakes hundreds of times more in a second.
      if (/^HeapHelper/.test(t.name)) k.collector += rate;
      if (rate > 0) busiest.push({ kind, pid, tid, name: t.name, rate });
    }
  }
  if (showThreads) {
    for (const t of busiest.sort((x, y) => y.rate - x.rate).slice(0, 12))
      console.log(`    ${t.kind} ${t.pid}/${t.tid} ${t.name}: ${t.rate.toFixed(2)}/s`);
    // STACKS=1 (or STACKS=web): where the app's (or its web process's) busiest threads wait, to
    // tell which of its own threads they are.
    if (process.env.STACKS) {
      const kind = process.env.STACKS === 'web' ? 'web' : 'app';
      const ofApp = (t) => !/MiniBrowser/.test(read(`/proc/${kind === 'app' ? t.pid : ppidOf(t.pid)}/comm`));
      const app = busiest.filter((t) => t.kind === kind && ofApp(t)).slice(0, 4);
      if (app.length > 0) {
        const args = ['-p', String(app[0].pid), '-batch', '-ex', 'set pagination off'];
        args.push('-ex', 'thread apply all bt 10');
        const out = spawnSync('gdb', args, { encoding: 'utf8' }).stdout || '';
        const wanted = new Set(app.map((t) => String(t.tid)));
        for (const block of out.split(/\n(?=Thread \d+ )/)) {
          const lwp = /LWP (\d+)/.exec(block)?.[1];
          if (lwp && wanted.has(lwp)) console.log(block.split('\n').map((l) => `      ${l}`).join('\n'));
        }
      }
    }
  }
  return byKind;
}

// The app's own figure leaves out the programs in the panes, which the browser does not run.
function total(byKind) {
  let ms = 0;
  let wakeups = 0;
  for (const [kind, v] of Object.entries(byKind)) if (kind !== 'other') { ms += v.ms; wakeups += v.wakeups; }
  return { ms, wakeups };
}

const describe = (byKind) => Object.entries(byKind).sort()
  .map(([kind, v]) => `${kind} ${v.ms.toFixed(2)} ms/s ${v.wakeups.toFixed(2)}/s${v.collector > 0 ? ` (full collection's helpers ${v.collector.toFixed(2)}/s)` : ''}`).join('; ');

// Home needs no hand on the page, so the app starts as a user starts it, without a driver: a
// session under automation keeps a connection to the driver that the browser does not have.
async function appHomeDirect() {
  const sandbox = makeSandbox('bench-idle');
  sameSettings(sandbox.env, sandbox.home);
  const child = spawn(productBinary, [], { env: sandbox.env, stdio: 'ignore' });
  const ended = new Promise((r) => child.once('exit', r));
  try {
    await sleep(2000 + settleMs);
    if (child.exitCode !== null) throw new Error(`the app ended with ${child.exitCode}`);
    return await measureTree(child.pid, fs.realpathSync(productBinary));
  } finally {
    child.kill('SIGTERM');
    await Promise.race([ended, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    sandbox.cleanup();
  }
}

async function appRound(state) {
  if (state === 'home' && !process.env.DRIVER) return appHomeDirect();
  const sandbox = makeSandbox('bench-idle');
  sameSettings(sandbox.env, sandbox.home);
  const app = await launch(sandbox, undefined, undefined, productBinary);
  const { session } = app;
  try {
    await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
    await session.waitFor('return !!document.querySelector(".eco-page, .eco-agent-stage")', 15000);
    // Nobody clicks into a pane: the focus stays where the page left it after creating the
    // workspace, as a user who opened the deck and walked away would leave it.
    if (state === 'deck') await openFullStackDeck(session, sandbox);
    await sleep(settleMs);
    // Where the focus is and what animates, to tell a blinking cursor or an animation from the rest.
    const page = await session.exec(`const a = document.activeElement;
      const pane = a && a.closest('.xterm-pane');
      return (pane ? 'focus in the ' + pane.dataset.role + ' pane' : 'focus on ' + (a ? a.tagName.toLowerCase() + '.' + a.className : 'nothing')) +
        ', ' + document.getAnimations().filter((x) => x.playState === 'running').length + ' animations running'`);
    console.log(`  app ${state}: ${page}`);
    const pid = appPid(sandbox, productBinary);
    return await measureTree(pid, fs.realpathSync(productBinary));
  } finally {
    await app.close();
    sandbox.cleanup();
  }
}

async function browserRound(round) {
  const home = path.join(work, `home-${round}`);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local/share'), BENCH_WINDOW_SIZE: '1400x900' };
  sameSettings(env, home);
  const child = spawn(minibrowser, [`--gtk-module=${sizer}`, '--allow-file-access-from-file-urls=true',
    '--allow-universal-access-from-file-urls=true', `file://${work}/ui/index.html`], { env, stdio: 'ignore' });
  const ended = new Promise((r) => child.once('exit', r));
  try {
    // The browser has no page to wait for through a driver; its start takes well under a second.
    await sleep(2000 + settleMs);
    if (child.exitCode !== null) throw new Error(`MiniBrowser ended with ${child.exitCode}`);
    return await measureTree(child.pid, fs.realpathSync(minibrowser));
  } finally {
    child.kill('SIGTERM');
    await Promise.race([ended, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
try {
  console.log(`idle ${seconds} s per round, ${rounds} rounds per side, settle ${settleMs} ms; load before: ${load()}`);
  for (const state of states) {
    const app = [];
    const browser = [];
    for (let r = 0; r < rounds; r++) {
      const a = await appRound(state);
      app.push(a);
      console.log(`round ${r + 1} app ${state}: ${total(a).ms.toFixed(2)} ms/s, ${total(a).wakeups.toFixed(2)} wakeups/s (${describe(a)})`);
      const b = await browserRound(r);
      browser.push(b);
      console.log(`round ${r + 1} MiniBrowser: ${total(b).ms.toFixed(2)} ms/s, ${total(b).wakeups.toFixed(2)} wakeups/s (${describe(b)})`);
    }
    const am = median(app.map((x) => total(x).ms));
    const aw = median(app.map((x) => total(x).wakeups));
    const bm = median(browser.map((x) => total(x).ms));
    const bw = median(browser.map((x) => total(x).wakeups));
    const kinds = [...new Set(app.flatMap((x) => Object.keys(x)))].sort();
    const parts = kinds.map((k) => `${k} ${median(app.map((x) => x[k]?.ms ?? 0)).toFixed(2)} ms/s ${median(app.map((x) => x[k]?.wakeups ?? 0)).toFixed(2)}/s`).join('; ');
    console.log(`idle ${state}: app median ${am.toFixed(2)} ms/s, ${aw.toFixed(2)} wakeups/s (${parts}); ` +
      `MiniBrowser median ${bm.toFixed(2)} ms/s, ${bw.toFixed(2)} wakeups/s; ` +
      `ratio processor ${(am / Math.max(bm, 0.01)).toFixed(2)}x, wakeups ${(aw / Math.max(bw, 0.01)).toFixed(2)}x; load ${load()}`);
  }
} finally {
  // A browser's web process may still be writing its caches there as it ends: the removal tries
  // again rather than fail the bench over a folder that filled while it was emptied.
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
