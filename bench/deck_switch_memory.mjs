// What workspace switches leave behind in the web process. Two workspaces of the test build: the
// "V3 Full Stack" deck of the memory bench (its two shells print 10,000 lines each time it is
// shown) and a "Deep Analysis" one on the same folder, switched back and forth from the sidebar.
// The yardstick is the same process after the first switch: the web process's private memory
// (Private_Clean + Private_Dirty of /proc/<pid>/smaps, and apart the anonymous part of it: the
// rest is pages of the engine's own files, which run to tens of MiB more or less from one run to
// the next), measured the same way at both ends: the page is made to collect (it allocates garbage until the engine runs its collections;
// the engine has no collection a page can call), then stands REST_MS (default 30 s) so that the
// garbage's own pages are handed back. A page probe counts the emulators the deck made and how
// many of the ended ones the page can still reach (a WeakRef to each, read in a task of its own
// after the collection): the direct sign of an ended pane kept. NUDGE=buffers collects with large
// buffers instead of many small arrays (the engine then may run only its young collections).
// Needs the test build (scripts/build test). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_switch_memory.mjs [switches, default 300]
import fs from 'node:fs';

import { appBinary, launch, makeSandbox, sleep } from '../tests/e2e/harness.mjs';
import { openTwoWorkspaces } from './deck_switching.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';
import { privatePages, webProcessOf } from './proc_threads.mjs';

const switches = Math.max(2, Number(process.argv[2] || 300));
const restMs = Number(process.env.REST_MS || 30000);

const mib = (kib) => (kib / 1024).toFixed(1);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Every emulator the deck makes is listed in the test build's __qdPaneScreens as it opens; the
// probe keeps a WeakRef to each.
const installProbe = `if (!window.__qdEmulatorRefs) {
    const screens = window.__qdPaneScreens;
    const set = screens.set.bind(screens);
    window.__qdEmulatorRefs = [];
    screens.set = (key, value) => { window.__qdEmulatorRefs.push(new WeakRef(value)); return set(key, value); };
  }
  return true;`;
const countLive = `const refs = window.__qdEmulatorRefs || [];
  const live = refs.map((r) => r.deref()).filter((t) => t !== undefined);
  const shown = new Set(window.__qdPaneScreens.values());
  const ended = live.filter((t) => !shown.has(t));
  const endedAt = refs.map((r, i) => [r.deref(), i]).filter(([t]) => t !== undefined && !shown.has(t)).map(([, i]) => i);
  const about = ended.slice(0, 3).map((t) => ({ disposed: t._core && t._core._isDisposed, connected: !!(t.element && t.element.isConnected),
    canvases: t.element ? t.element.querySelectorAll('canvas').length : -1, renderer: t._core && t._core._renderService && t._core._renderService._renderer && t._core._renderService._renderer.value ? t._core._renderService._renderer.value.constructor.name : null }));
  return { made: refs.length, live: live.length, shown: shown.size, about: JSON.stringify(about) + ' at ' + endedAt.join(','), gl: JSON.stringify(window.__QD_GL__ || null) };`;
// Garbage enough that the engine collects, in several tasks, so that no WeakRef read earlier in
// the same task keeps its emulator.
const pressure = `const [arrays, done] = arguments;
  let round = 0;
  const step = () => {
    // Many small arrays fill the engine's heap, which runs its full collections; large buffers
    // count towards its next collection without filling the heap.
    let junk = null;
    if (arrays) {
      junk = [];
      for (let i = 0; i < 400; i++) junk.push(new Array(50000).fill({ i }));
    } else {
      junk = new Uint8Array(64 << 20);
      junk[round] = 1;
    }
    junk = null;
    if (++round < (arrays ? 20 : 12)) setTimeout(step, 50); else done(true);
  };
  step();`;

const sandbox = makeSandbox('bench-deck-switch');
sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
const app = await launch(sandbox, undefined, undefined, appBinary);
const { session } = app;
try {
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  const switchTo = await openTwoWorkspaces(session, sandbox, () => session.exec(installProbe));
  const web = webProcessOf(appPid(sandbox, appBinary));
  const measure = async (what) => {
    await session.execAsync(pressure, process.env.NUDGE !== 'buffers');
    // The nudge's own garbage goes with the collections that follow it; its pages are handed back
    // a while later.
    await sleep(restMs);
    const probe = await session.exec(countLive);
    const pages = privatePages(web);
    console.log(`${what}: web process private ${mib(pages.total)} MiB (${mib(pages.anonymous)} anonymous, ${mib(pages.file)} in pages of files); emulators made ${probe.made}, reachable ${probe.live}, shown ${probe.shown}`);
    if (process.env.DETAIL) console.log(`  ended and reachable: ${probe.about}; gl ${probe.gl}`);
    return { kib: pages.total, anonymous: pages.anonymous, ...probe };
  };

  console.log(`load before: ${load()}`);
  const started = Date.now();
  let first = null;
  // ROUNDS=n goes on switching for n rounds, measuring after each: a leak grows round after
  // round, room the engine keeps after its largest heap does not.
  const rounds = Math.max(1, Number(process.env.ROUNDS || 1));
  for (let round = 1; round <= rounds; round++) {
    for (let i = 1 + (round - 1) * switches; i <= round * switches; i++) {
      await switchTo(i);
      if (i === 1) first = await measure('after the first switch');
      if (i % 50 === 0) console.log(`  ${i} switches, ${((Date.now() - started) / 1000).toFixed(0)} s, private ${mib(privatePages(web).total)} MiB`);
    }
    const last = await measure(`after ${round * switches} switches`);
    console.log(`load: ${load()}`);
    const grew = (last.kib - first.kib) / 1024;
    const anonymous = (last.anonymous - first.anonymous) / 1024;
    console.log(`growth over ${round * switches} switches: ${grew.toFixed(1)} MiB, ${anonymous.toFixed(1)} MiB of it anonymous (goal: within 20 MiB); ended emulators still reachable: ${last.live - last.shown} of ${last.made - last.shown}`);
  }
} finally {
  await app.close();
  sandbox.cleanup();
}
