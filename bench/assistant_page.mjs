// The Assistant page in jsdom with a selected conversation of 100 messages whose replies are
// 20 KB of Markdown with tables and code. Two everyday moments are timed against one render of
// one such reply in the same process: a 3-second listing that brings the same conversation back
// (new objects, same contents) and one keystroke in the composer. Neither may render Markdown
// again, so each should stay within 2 times the single render.
//
// Then, where there is a display, the page in the real window over 0, 10, 100 and 1,000 stored
// conversations of 20 exchanges (about 41 KB each), the counts taken in turn round after round so
// that a loaded machine weighs on each alike: how long the list takes to be shown after the rail's
// button is pressed, and what the open page costs while nobody touches it (processor time of the
// app and its web processes, and their threads' wakeups), against the same page with none stored.
// The idle page at 1,000 must stay within 3 times the page with none, and the list be shown
// within 1 s.
// Run: node bench/assistant_page.mjs [rounds, default 15]
//   window part: needs the product (scripts/build) and runs inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/assistant_page.mjs
//   WINDOW_ROUNDS (default 3), IDLE_SECONDS (default 15), COUNTS (default 0,10,100,1000);
//   WINDOW=0 leaves the window part out; PERF=<folder> records where the idle time goes (perf).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../ui');
const requireUi = createRequire(path.join(ui, 'package.json'));
const { rolldown } = requireUi('rolldown');
const { JSDOM } = requireUi('jsdom');
const rounds = Number(process.argv[2] ?? 15);

// A page to run the front end in, made before React loads.
const dom = new JSDOM('<!doctype html><html><body><div id="root"></div></body></html>', { url: 'https://app.example/' });
for (const key of ['window', 'document', 'navigator', 'HTMLElement', 'Element', 'Node', 'MouseEvent', 'KeyboardEvent', 'Event', 'CustomEvent',
  'HTMLTextAreaElement', 'HTMLInputElement', 'HTMLSelectElement', 'HTMLDialogElement', 'DOMParser', 'sessionStorage', 'getComputedStyle', 'requestAnimationFrame']) {
  if (dom.window[key] !== undefined) globalThis[key] = dom.window[key];
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// The page and what it needs, bundled from the sources; style sheets do not matter here.
// Inside the front end's node_modules, so that its packages resolve from the entry and the bundle.
const out = mkdtempSync(path.join(ui, 'node_modules', '.qd-assistant-bench-'));
let page;
try {
  const entry = path.join(out, 'entry.tsx');
  writeFileSync(entry, `
    export { AssistantPage } from ${JSON.stringify(path.join(ui, 'src/assistant/AssistantPage.tsx'))};
    export { renderAssistantMarkdown } from ${JSON.stringify(path.join(ui, 'src/assistant/markdown.ts'))};
    export { AppStoreProvider, createAppStore } from ${JSON.stringify(path.join(ui, 'src/shell/store.ts'))};
    export { createElement, act } from 'react';
    export { createRoot } from 'react-dom/client';
  `);
  const bundle = await rolldown({
    input: entry,
    cwd: ui,
    platform: 'browser',
    // React's development build, whose act() waits for every update: the page's share is
    // overstated, never understated.
    transform: { jsx: 'react-jsx' },
    plugins: [{
      name: 'no-css',
      resolveId: (id) => (id.endsWith('.css') ? '\0empty-style.js' : null),
      load: (id) => (id === '\0empty-style.js' ? 'export {};' : null),
    }],
  });
  const { output } = await bundle.generate({ format: 'esm', codeSplitting: false });
  writeFileSync(path.join(out, 'page.mjs'), output[0].code);
  page = await import(pathToFileURL(path.join(out, 'page.mjs')).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
const { AssistantPage, renderAssistantMarkdown, AppStoreProvider, createAppStore, createElement, act, createRoot } = page;

// A reply of about 20 KB: headings, a table and code blocks.
function reply(n) {
  const parts = [];
  let i = 0;
  while (parts.join('\n').length < 20_000) {
    parts.push(`## Step ${n}.${i}`, '', `Plan item ${i} for reply ${n}, with **bold** and _emphasis_ and a [link](https://api.ostrel.example/r/${n}/${i}).`, '',
      '| Day | Platform | Caption |', '|---|---|---|',
      ...Array.from({ length: 6 }, (_, r) => `| ${r + 1} | Video | Caption ${n}-${i}-${r} about the lamp at dusk |`), '',
      '```ts', ...Array.from({ length: 8 }, (_, r) => `const value${r} = compute(${n}, ${i}, ${r}); // keep the schedule in step`), '```', '');
    i++;
  }
  return parts.join('\n');
}

const replies = Array.from({ length: 50 }, (_, n) => reply(n));
const conversation = () => ({
  id: '11111111-1111-4111-8111-111111111111',
  title: 'Launch week',
  route: 'byok',
  workspaceId: null,
  workspaceName: '',
  updatedAt: 1,
  owner: 'byok-local',
  messages: replies.flatMap((content, n) => [
    { id: `u-${n}`, requestId: `q-${n}`, role: 'user', content: `Question ${n}`, status: 'complete', progress: '', assets: [] },
    { id: `a-${n}`, requestId: `q-${n}`, role: 'assistant', content, status: 'complete', progress: 'Done', assets: [] },
  ]),
});

const listeners = new Map();
window.__QD__ = {
  invoke: async (cmd) => {
    if (cmd === 'assistant_list') return [conversation()];
    if (cmd === 'assistant_status') return { ostrelConnected: false, email: null, byokConfigured: true, byokModel: 'm' };
    throw `Command ${cmd} not found`;
  },
  listen: async (event, handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  },
};
sessionStorage.setItem('drelvaunt-assistant-selection', '11111111-1111-4111-8111-111111111111');

const settle = () => new Promise((r) => setTimeout(r, 0));
const store = createAppStore();
const root = createRoot(document.getElementById('root'));
await act(async () => {
  root.render(createElement(AppStoreProvider, { store }, createElement(AssistantPage, { navigate: () => {} })));
  await settle();
  await settle();
});
const shown = document.querySelectorAll('.assistant-message').length;
if (shown !== 100) throw new Error(`expected 100 messages on the page, found ${shown}`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function time(fn) {
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    await fn(i);
    samples.push(performance.now() - t0);
  }
  return median(samples);
}

const single = await time((i) => void renderAssistantMarkdown(replies[i % replies.length] + ' '.repeat(i)));
// What the 3-second timer does: the listing, its answer and the redraw.
const listing = await time(() =>
  act(async () => {
    listeners.get('assistant-changed')({ conversationId: 'x' });
    await settle();
    await settle();
  }),
);
const textarea = document.querySelector('.assistant-composer textarea');
const setValue = Object.getOwnPropertyDescriptor(window.HTMLTextAreaElement.prototype, 'value').set;
let typed = '';
const keystroke = await time(() =>
  act(async () => {
    typed += 'a';
    setValue.call(textarea, typed);
    textarea.dispatchEvent(new window.Event('input', { bubbles: true }));
  }),
);
if (textarea.value !== typed) throw new Error('the keystrokes did not reach the composer');

const row = (name, ms) => `${name.padEnd(36)} ${ms.toFixed(2).padStart(8)} ms  ${(ms / single).toFixed(2)}x`;
console.log(`rounds: ${rounds}, median of each`);
console.log(row('one renderAssistantMarkdown (20 KB)', single));
console.log(row('listing that changes nothing', listing));
console.log(row('one keystroke in the composer', keystroke));
const within = listing <= 2 * single && keystroke <= 2 * single;
console.log(within ? 'within 2x of one render' : 'OVER 2x of one render');
await act(async () => root.unmount());
const windowWithin = process.env.WINDOW === '0' ? true : await windowPart();
process.exit(within && windowWithin ? 0 : 1);

// The page in the real window, over stored conversations. True when within both bounds, or when
// it cannot run here (said so).
async function windowPart() {
  const { launch, makeSandbox, productBinary, sleep } = await import('../tests/e2e/harness.mjs');
  const { appPid } = await import('../tests/e2e/suites/shell.mjs');
  const { showShell } = await import('../tests/e2e/pages.mjs');
  const { sameSettings } = await import('./idle_settings.mjs');
  const { processTree, read, threadsOf } = await import('./proc_threads.mjs');
  const fs = await import('node:fs');
  const { randomUUID } = await import('node:crypto');
  const { spawn } = await import('node:child_process');
  if (!process.env.DISPLAY || !fs.existsSync(productBinary)) {
    console.log(`window part left out: ${process.env.DISPLAY ? `no product at ${productBinary}` : 'no display'}`);
    return true;
  }
  const windowRounds = Number(process.env.WINDOW_ROUNDS ?? 3);
  const idleSeconds = Number(process.env.IDLE_SECONDS ?? 15);
  // After the list is shown: the first listing's garbage is collected before the measure.
  const settleMs = Number(process.env.SETTLE_MS ?? 10000);
  const counts = (process.env.COUNTS ?? '0,10,100,1000').split(',').map(Number);
  // The yardstick (none stored) first in each round, the largest next, then the others.
  const order = [...counts].sort((a, b) => (a === 0 ? -1 : b === 0 ? 1 : b - a));

  // One conversation of 20 exchanges as the program stores it: compact JSON, keys in order.
  const stored = (n) => {
    const id = randomUUID();
    const messages = [];
    for (let i = 0; i < 20; i++) {
      const requestId = randomUUID();
      messages.push({ id: randomUUID(), requestId, role: 'user', content: `Question ${i} of talk ${n}: plan the launch week for the lamp with captions, schedule and a short brief for each post.`, status: 'complete', progress: '', assets: [] });
      const body = Array.from({ length: 20 }, (_, r) => `| ${r + 1} | Video | Caption ${n}-${i}-${r} about the lamp at dusk, warm light |`).join('\n');
      messages.push({ id: randomUUID(), requestId, role: 'assistant', content: `## Week plan ${i}\n\nA week of posts for talk ${n}, each with its own caption.\n\n| Day | Platform | Caption |\n|---|---|---|\n${body}\n\n\`\`\`ts\nconst slot = schedule(${n}, ${i}); // keep the posts in step\n\`\`\``, status: 'complete', progress: 'Done', assets: [] });
    }
    return { id, text: JSON.stringify({ id, title: `Talk ${n}: the lamp launch`, route: 'byok', workspaceId: null, workspaceName: '', messages, updatedAt: 1_700_000_000_000 + n, owner: 'byok-local' }) };
  };

  // Processor time in ns over every live thread (the scheduler's own count, finer than ticks),
  // and wakeups as context switches.
  // By thread, so that a thread that ends in the measured time takes only its own share away.
  const sample = (pids) => {
    const out = new Map();
    for (const pid of pids) {
      for (const [tid, t] of threadsOf(pid)) {
        const cpuNs = Number(read(`/proc/${pid}/task/${tid}/schedstat`).split(' ')[0] || 0);
        out.set(`${pid}/${tid}`, { cpuNs, switches: t.switches, name: `${read(`/proc/${pid}/comm`).trim()}:${String(tid) === String(pid) ? "main thread" : t.name}` });
      }
    }
    return out;
  };
  // What the threads did between two samples; a thread begun in between counts from its start.
  const between = (a, b) => {
    let cpuNs = 0;
    let switches = 0;
    const byThread = new Map();
    for (const [key, t] of b) {
      const before = a.get(key) ?? { cpuNs: 0, switches: 0 };
      cpuNs += t.cpuNs - before.cpuNs;
      switches += t.switches - before.switches;
      byThread.set(t.name, (byThread.get(t.name) ?? 0) + t.cpuNs - before.cpuNs);
    }
    return { cpuNs, switches, byThread };
  };

  const results = new Map(counts.map((n) => [n, []]));
  for (let round = 0; round < windowRounds; round++) {
    for (const n of order) {
      const sandbox = makeSandbox('bench-assistant-page');
      sameSettings(sandbox.env, sandbox.home);
      const dir = path.join(sandbox.dataDir, 'assistant');
      fs.mkdirSync(dir, { recursive: true });
      let bytes = 0;
      for (let i = 0; i < n; i++) {
        const c = stored(i);
        fs.writeFileSync(path.join(dir, `${c.id}.json`), c.text, { mode: 0o600 });
        bytes += c.text.length;
      }
      const app = await launch(sandbox, undefined, undefined, productBinary);
      try {
        const { session } = app;
        await showShell(session);
        await sleep(3000);
        // Pressed from inside the page, so that the time is the page's own from press to list.
        await session.exec(`
          const want = arguments[0] + 1;
          window.__shown = null;
          const options = () => {
            const l = [...document.querySelectorAll('main label')].find((x) => x.textContent.trim() === 'Conversation');
            return l && l.control ? l.control.options.length : 0;
          };
          const t0 = performance.now();
          const seen = new MutationObserver(() => {
            if (options() >= want) { window.__shown = performance.now() - t0; seen.disconnect(); }
          });
          seen.observe(document.body, { subtree: true, childList: true });
          [...document.querySelectorAll("nav[aria-label='Application'] button")].find((b) => b.textContent.includes('Assistant')).click();`, n);
        const shownMs = await session.waitFor('return window.__shown', 30000);
        await sleep(settleMs);
        const root = appPid(sandbox, productBinary);
        const a = sample(processTree(root));
        const t0 = process.hrtime.bigint();
        // PERF=<folder>: a call-graph profile of the app and its web processes over the same
        // idle time, one file per count and round, to say where the time goes.
        const profile = process.env.PERF
          ? spawn('perf', ['record', '-q', '-F', '997', '--call-graph', 'dwarf,16384', '-o', path.join(process.env.PERF, `idle-${n}-round${round + 1}.data`), '-p', processTree(root).join(','), '--', 'sleep', String(idleSeconds)], { stdio: 'inherit' })
          : null;
        await sleep(idleSeconds * 1000);
        if (profile) await new Promise((done) => (profile.exitCode === null ? profile.on('exit', done) : done()));
        const used = between(a, sample(processTree(root)));
        const s = Number(process.hrtime.bigint() - t0) / 1e9;
        // One listing of the whole answer, and one that names the listing it has, timed in the page.
        const relist = await session.execAsync(`const done = arguments[0];
          (async () => {
            const t0 = performance.now();
            const full = await window.__QD__.invoke('assistant_list', { known: '' });
            const t1 = performance.now();
            await window.__QD__.invoke('assistant_list', { known: full.listing });
            done({ full: t1 - t0, named: performance.now() - t1 });
          })();`);
        const r = { shownMs, cpuMsPerS: used.cpuNs / 1e6 / s, wakeupsPerS: used.switches / s, fullMs: relist.full, namedMs: relist.named, mb: bytes / 1e6 };
        results.get(n).push(r);
        if (process.env.THREADS)
          for (const [name, ns] of [...used.byThread].sort((x, y) => y[1] - x[1]).slice(0, 8)) console.log(`    ${(ns / 1e6 / s).toFixed(2).padStart(7)} ms/s  ${name}`);
        console.log(`round ${round + 1}, ${String(n).padStart(4)} conversations (${r.mb.toFixed(1)} MB): shown in ${shownMs.toFixed(0)} ms, idle ${r.cpuMsPerS.toFixed(2)} ms/s, ${r.wakeupsPerS.toFixed(1)} wakeups/s, a whole listing ${r.fullMs.toFixed(1)} ms, an unchanged one ${r.namedMs.toFixed(1)} ms`);
      } finally {
        await app.close();
        sandbox.cleanup();
      }
    }
  }
  const med = (n, key) => median(results.get(n).map((r) => r[key]));
  const worst = (n, key) => Math.max(...results.get(n).map((r) => r[key]));
  console.log(`median of ${windowRounds} rounds, idle over ${idleSeconds} s each`);
  console.log(`${'stored'.padEnd(8)} ${'shown'.padStart(9)} ${'idle ms/s'.padStart(10)} ${'ratio'.padStart(6)} ${'wakeups/s'.padStart(10)} ${'whole'.padStart(10)} ${'unchanged'.padStart(10)}`);
  const base = med(0, 'cpuMsPerS');
  for (const n of counts)
    console.log(`${String(n).padEnd(8)} ${(med(n, 'shownMs').toFixed(0) + ' ms').padStart(9)} ${med(n, 'cpuMsPerS').toFixed(2).padStart(10)} ${(med(n, 'cpuMsPerS') / base).toFixed(2).padStart(6)} ${med(n, 'wakeupsPerS').toFixed(1).padStart(10)} ${(med(n, 'fullMs').toFixed(1) + ' ms').padStart(10)} ${(med(n, 'namedMs').toFixed(1) + ' ms').padStart(10)}`);
  const top = Math.max(...counts);
  const idleOk = med(top, 'cpuMsPerS') <= 3 * base;
  const shownOk = worst(top, 'shownMs') <= 1000;
  console.log(`${top} stored: idle ${(med(top, 'cpuMsPerS') / base).toFixed(2)}x the page with none (bound 3x): ${idleOk ? 'within' : 'OVER'}; list shown in at most ${worst(top, 'shownMs').toFixed(0)} ms (bound 1000 ms): ${shownOk ? 'within' : 'OVER'}`);
  return idleOk && shownOk;
}
