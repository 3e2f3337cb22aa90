// The Assistant page in jsdom with a selected conversation of 100 messages whose replies are
// 20 KB of Markdown with tables and code. Two everyday moments are timed against one render of
// one such reply in the same process: a 3-second listing that brings the same conversation back
// (new objects, same contents) and one keystroke in the composer. Neither may render Markdown
// again, so each should stay within 2 times the single render.
// Run: node bench/assistant_page.mjs [rounds, default 15]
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
process.exit(within ? 0 : 1);
