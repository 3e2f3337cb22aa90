// Whole-tree memory of the app with the project deck open on three terminal panes, against the
// yardstick of the start-up bench: WebKit's own MiniBrowser showing the app's own front end from
// files, with the same compositing (none), window size (1400x900) and GTK settings, in the same
// Xvfb, in rounds interleaved with the app's (app, browser, app, browser...). The browser has no
// native side, so it cannot open the deck: its figure is that front end's start screen, idle, the
// figure the deck's memory is judged against. The app's panes are those of the "V3 Full Stack"
// layout: the Main Agent (not signed in, so it shows its sign-in note and runs nothing), the dev
// server (here a shell, npm run dev starting sh) and the git shell; both shells show a prompt
// before the measure. PSS is summed from /proc/<pid>/smaps_rollup over the app and every process
// below it, three seconds after the panes are up; the shells' own share is printed apart.
// SHOTS=dir keeps a screenshot of each measured deck.
// Needs the product (scripts/build) and build-test/bench/bench_start_screen and
// bench_window_size.so. Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_memory.mjs [rounds]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launch, makeSandbox, productBinary, repo, screenshot, sleep, testBuild } from '../tests/e2e/harness.mjs';
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';
import { processTree } from './proc_threads.mjs';

const rounds = Math.max(1, Number(process.argv[2] || 3));
const minibrowser = process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const probe = path.join(testBuild, 'bench/bench_start_screen');
const sizer = path.join(testBuild, 'bench/bench_window_size.so');
for (const f of [productBinary, probe, sizer, minibrowser]) if (!fs.existsSync(f)) throw new Error(`missing ${f}`);

const work = fs.mkdtempSync(path.join(testBuild, 'bench-deck-memory-'));
// The front end as the app packs it, but with relative paths so that it loads from files.
const built = spawnSync('npx', ['vite', 'build', '--base=./', '--outDir', path.join(work, 'ui'), '--emptyOutDir', '--logLevel', 'error'],
  { cwd: path.join(repo, 'ui'), stdio: 'inherit' });
if (built.status !== 0) throw new Error('the front end did not build');

// The same settings for both: no composited layers, no blinking cursor, no overlay scroll bars.
function sameSettings(env, home) {
  const gtk = path.join(home, '.config/gtk-3.0');
  fs.mkdirSync(gtk, { recursive: true });
  fs.writeFileSync(path.join(gtk, 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\ngtk-overlay-scrolling=false\n');
  env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
}

// Pss, and the private pages (Private_Clean + Private_Dirty), which sharing with other programs on
// the machine does not move.
function memoryKiB(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    return { pss: field('Pss'), priv: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, priv: 0 };
  }
}

// The tree's memory, and the part of its PSS that is neither the app nor a WebKit process (the
// panes' programs).
function treePss(root) {
  const app = fs.realpathSync(productBinary);
  let total = 0;
  let priv = 0;
  let others = 0;
  for (const pid of processTree(root)) {
    const m = memoryKiB(pid);
    total += m.pss;
    priv += m.priv;
    let exe = '';
    try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch {}
    if (exe !== app && !exe.includes('/webkit2gtk-4.1/')) others += m.pss;
  }
  return { total, priv, others };
}

async function appRound(round) {
  const sandbox = makeSandbox('bench-deck-memory');
  sameSettings(sandbox.env, sandbox.home);
  const app = await launch(sandbox, undefined, undefined, productBinary);
  const { session } = app;
  try {
    await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
    await openFullStackDeck(session, sandbox);
    await sleep(3000);
    const pid = appPid(sandbox, productBinary);
    const { total, priv, others } = treePss(pid);
    if (process.env.SHOTS) screenshot(path.join(process.env.SHOTS, `deck-${round + 1}.png`));
    console.log(`round ${round + 1} app with the deck and three panes: ${(total / 1024).toFixed(1)} MiB (private ${(priv / 1024).toFixed(1)} MiB; pane programs ${(others / 1024).toFixed(1)} MiB)`);
    return { total, priv, others };
  } finally {
    await app.close();
    sandbox.cleanup();
  }
}

function browserRound(round) {
  const home = path.join(work, `home-${round}`);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local/share'), BENCH_WINDOW_SIZE: '1400x900' };
  sameSettings(env, home);
  const run = spawnSync(probe, ['--settle', '1000', '--idle', '3000', '--', minibrowser, `--gtk-module=${sizer}`,
    '--allow-file-access-from-file-urls=true', '--allow-universal-access-from-file-urls=true', `file://${work}/ui/index.html`],
  { env, encoding: 'utf8' });
  const m = run.stdout.match(/pss_kib=(\d+) private_kib=(\d+)/);
  if (run.status !== 0 || !m) throw new Error(`MiniBrowser run: ${run.stdout}${run.stderr}`);
  console.log(`round ${round + 1} MiniBrowser with the start screen: ${(Number(m[1]) / 1024).toFixed(1)} MiB (private ${(Number(m[2]) / 1024).toFixed(1)} MiB)`);
  return { total: Number(m[1]), priv: Number(m[2]) };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
try {
  console.log(`load before: ${load()}`);
  const app = [];
  const browser = [];
  for (let r = 0; r < rounds; r++) {
    app.push(await appRound(r));
    browser.push(browserRound(r));
  }
  console.log(`load after: ${load()}`);
  const a = median(app.map((x) => x.total)) / 1024;
  const own = median(app.map((x) => x.total - x.others)) / 1024;
  const b = median(browser.map((x) => x.total)) / 1024;
  const ap = median(app.map((x) => x.priv)) / 1024;
  const bp = median(browser.map((x) => x.priv)) / 1024;
  console.log(`whole-tree PSS: app with the deck and three panes median ${a.toFixed(1)} MiB, MiniBrowser idle median ${b.toFixed(1)} MiB, ratio ${(a / b).toFixed(2)}x`);
  console.log(`  without the panes' programs (npm, sh): app median ${own.toFixed(1)} MiB, ratio ${(own / b).toFixed(2)}x`);
  console.log(`whole-tree private memory (panes' programs included): app median ${ap.toFixed(1)} MiB, MiniBrowser idle median ${bp.toFixed(1)} MiB, ratio ${(ap / bp).toFixed(2)}x`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
