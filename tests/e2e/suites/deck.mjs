// Terminal flow control in the real app: output of a session that no pane has claimed is held by
// the page's router, which keeps the native side's events unacknowledged, so the child blocks on
// its writes; once the router drops the id (10 s unclaimed), output flows again. Then the deck as
// a user sees it: names that would act instead of being seen, a project folder that is gone,
// character widths as the programs in the panes count them, and the small texts of the deck.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, sleep, until, xdotool } from '../harness.mjs';
import { clickRail, clickText, openSettings, saveScreenshot, showShell, typeInPane, waitPaneScreen, writeProject } from '../pages.mjs';

function findProcess(argv) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (cmdline.join('\0') === argv.join('\0')) return Number(name);
    } catch {}
  }
  return null;
}

// Bytes the process has written so far.
function written(pid) {
  const io = fs.readFileSync(`/proc/${pid}/io`, 'utf8');
  return Number(/^wchar: (\d+)$/m.exec(io)[1]);
}

// Page side: counts each session's output events, then spawns yes; resolves to the session id.
const spawnCounted = `const [tag, done] = arguments;
  (async () => {
    const qd = window.__QD__;
    window.deckHeld = new Map();
    await qd.listen('pty-output', (p) => window.deckHeld.set(p.id, (window.deckHeld.get(p.id) || 0) + 1));
    const id = await qd.invoke('pty_spawn', { options: { shell: '/usr/bin/yes', args: [tag], cols: 80, rows: 24 } });
    done({ id });
  })().catch((e) => done({ error: String(e) }));`;

const counts = (session, id) => session.exec('return (window.deckHeld.get(arguments[0]) || 0);', id);

// The deck of a stored project, opened as a user opens it; the test build lists the panes'
// emulators, whose rows the WebGL renderer does not draw into the page.
async function openProject(sandbox, dir, options) {
  if (options) writeProject(sandbox, dir, options);
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
  await showShell(app.session);
  await clickRail(app.session, 'Projects & agents');
  await app.session.waitFor('return !!document.querySelector(".workspace-sidebar")', 10000);
  return app;
}

// Terminal sessions of the app under test: children of its process with the terminal's
// variables set, as pty_spawn starts them.
function sessionChildren(home) {
  const app = fs.realpathSync(appBinary);
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (!env.includes(`HOME=${home}\0`) || !env.includes('COLORTERM=truecolor\0') || !env.includes('TERM=xterm-256color\0')) continue;
      const ppid = /^PPid:\s+(\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
      if (fs.realpathSync(`/proc/${ppid}/exe`) === app) found.push({ pid: Number(pid), cwd: fs.readlinkSync(`/proc/${pid}/cwd`) });
    } catch {}
  }
  return found;
}

// A C program built at test time that prints what the C library's wcswidth says of each argument
// in a UTF-8 locale: the width the shell's line editor and every curses program count with.
function wcswidthTool(sandbox) {
  const source = path.join(sandbox.root, 'widths.c');
  const binary = path.join(sandbox.root, 'widths');
  fs.writeFileSync(source, `#define _XOPEN_SOURCE 700
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
int main(int argc, char** argv) {
  if (!setlocale(LC_ALL, "C.UTF-8")) return 2;
  for (int i = 1; i < argc; i++) {
    size_t n = mbstowcs(NULL, argv[i], 0);
    if (n == (size_t)-1) return 3;
    wchar_t* w = calloc(n + 1, sizeof *w);
    mbstowcs(w, argv[i], n + 1);
    printf("%d\\n", wcswidth(w, n));
    free(w);
  }
  return 0;
}
`);
  const cc = spawnSync('cc', ['-O1', '-o', binary, source], { encoding: 'utf8' });
  assertEqual(cc.status, 0, `cc widths.c: ${cc.stderr}`);
  return (texts) => {
    const r = spawnSync(binary, texts, { encoding: 'utf8' });
    assertEqual(r.status, 0, `widths: ${r.stderr}`);
    return r.stdout.trim().split('\n').map(Number);
  };
}

// The first shown window whose title matches, or null.
const xdotoolSearch = (title) => xdotool('search', '--onlyvisible', '--name', title)?.split('\n')[0] || null;

// Characters that act instead of being seen: C0, DEL, C1, the bidirectional controls.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/;

export const tests = [
  {
    name: 'deck: a session no pane claims stays at four output events while held, then flows once dropped',
    async run({ session }) {
      const tag = `deck-held-${process.pid}-${Date.now()}`;
      const spawned = await session.execAsync(spawnCounted, tag);
      assert(spawned.id, `pty_spawn (${JSON.stringify(spawned)})`);
      const { id } = spawned;
      const spawnedAt = Date.now();
      let pid = null;
      try {
        for (let i = 0; i < 100 && pid === null; i++) {
          pid = findProcess(['/usr/bin/yes', tag]);
          if (pid === null) await sleep(20);
        }
        assert(pid !== null, 'the yes process');
        await sleep(1500);
        const heldEvents = await counts(session, id);
        const heldBytes = written(pid);
        await sleep(1500);
        assert(heldEvents === 4, `output events while held: ${heldEvents}`);
        assert((await counts(session, id)) === 4, 'still four output events');
        const more = written(pid) - heldBytes;
        assert(more === 0, `the child wrote ${more} bytes while held`);
        // The router lets go of an id nobody claimed after 10 s.
        await sleep(Math.max(0, spawnedAt + 11_500 - Date.now()));
        const before = await counts(session, id);
        const bytesBefore = written(pid);
        await sleep(1000);
        const after = await counts(session, id);
        assert(after > before + 20, `output flows again once dropped: ${before} -> ${after} events`);
        assert(written(pid) > bytesBefore, 'the child writes again');
      } finally {
        await session.invoke('pty_kill', { id });
        if (pid !== null) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
    },
  },
  {
    // A batch the old page never settled must not keep the session blocked for good.
    name: 'deck: output held by a page that reloads goes on to the new page',
    async run({ session }) {
      const tag = `deck-reload-${process.pid}-${Date.now()}`;
      const spawned = await session.execAsync(spawnCounted, tag);
      assert(spawned.id, `pty_spawn (${JSON.stringify(spawned)})`);
      const { id } = spawned;
      try {
        await session.waitFor('return window.deckHeld.get(arguments[0]) === 4', 5000, id);
        await session.cmd('POST', '/refresh', {});
        await session.waitFor('return !!(window.__QD__)', 10000);
        await session.execAsync(`const done = arguments[0];
          window.deckHeld = new Map();
          window.__QD__.listen('pty-output', (p) => window.deckHeld.set(p.id, (window.deckHeld.get(p.id) || 0) + 1))
            .then(() => done(true), (e) => done(String(e)));`);
        // The new page's own output router may take the session's next events first and hold them
        // as unclaimed; it lets go after 10 s, and the output then reaches this listener too.
        await session.waitFor('return (window.deckHeld.get(arguments[0]) || 0) > 0', 15000, id);
      } finally {
        await session.invoke('pty_kill', { id });
        const pid = findProcess(['/usr/bin/yes', tag]);
        if (pid !== null) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
    },
  },
  {
    name: 'deck: file, workspace and pane names with control and bidirectional characters show as escapes',
    noSession: true,
    async run({ sandbox }) {
      const dir = path.join(sandbox.root, 'names');
      const files = ['rlo-\u202etxt.exe', 'esc-\x1b[31mred', 'bell\x07-cr\r-c1\u009b'];
      fs.mkdirSync(dir, { recursive: true });
      for (const f of files) fs.writeFileSync(path.join(dir, f), 'x');
      const id = '7e3b9c1d-2a4f-4e6b-9c8d-1f2e3a4b5c6d';
      writeProject(sandbox, dir, { id, panes: [{ id: 'p1', role: 'shell', title: 'Shell\u202e1\x07', cwd: dir, isMain: false, sizeWeight: 1 }] });
      const list = path.join(sandbox.dataDir, 'workspaces.json');
      const stored = JSON.parse(fs.readFileSync(list, 'utf8'));
      stored[0].name = 'gpj.\u202eexe';
      fs.writeFileSync(list, JSON.stringify(stored));
      const again = await openProject(sandbox, dir);
      const { session } = again;
      try {
        await session.waitFor('return document.querySelectorAll(".file-tree li").length === 3', 15000);
        const shown = await session.exec(`const t = (css) => [...document.querySelectorAll(css)].map((e) => e.textContent);
          return {
            files: t('.file-tree li').map((x) => x.replace(/^\\S+ /, '')).sort(),
            heading: t('.workspace-header h1'),
            sidebar: t('.sidebar__workspace strong'),
            pane: t('.xterm-pane__title'),
            selector: t('select[aria-label="Active project"] option').slice(1),
            page: document.body.innerText,
          };`);
        const escaped = (x) => x.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`)
          .replace(/[\u202a-\u202e]/g, (c) => `\\u${c.charCodeAt(0).toString(16)}`);
        assertEqual(shown.files, files.map(escaped).sort(), 'the file list');
        assertEqual(shown.heading, ['gpj.\\u202eexe'], 'the deck heading');
        assertEqual(shown.sidebar, ['gpj.\\u202eexe'], 'the sidebar');
        assertEqual(shown.pane, ['Shell\\u202e1\\x07'], 'the pane title');
        assertEqual(shown.selector, ['gpj.\\u202eexe'], 'the project selector');
        const raw = [...shown.page].filter((c) => HIDDEN.test(c) && c !== '\n' && c !== '\t');
        assertEqual(raw.map((c) => c.codePointAt(0).toString(16)), [], 'control or bidirectional characters shown on the page');
        await saveScreenshot(session, 'deck-names-1400');
      } finally {
        await again.close();
      }
    },
  },
  {
    name: 'deck: a pane whose project folder is gone starts no session and says so; once back, a restart starts it there',
    noSession: true,
    async run({ sandbox }) {
      const dir = path.join(sandbox.root, 'gone-project');
      const id = '2b8e4f6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b';
      writeProject(sandbox, dir, { id, panes: [{ id: 'p1', role: 'shell', title: 'Shell', cwd: dir, isMain: false, sizeWeight: 1 }] });
      fs.rmSync(dir, { recursive: true, force: true });
      const again = await openProject(sandbox, dir);
      const { session } = again;
      try {
        await waitPaneScreen(session, 'p1', (text) => text.includes(`[project folder not found: ${dir}]`), 'the missing-folder notice');
        await sleep(1500);
        assertEqual(sessionChildren(sandbox.home), [], 'terminal sessions started for the missing folder');
        await saveScreenshot(session, 'deck-folder-gone-1400');

        fs.mkdirSync(dir, { recursive: true });
        await clickText(session, '.workspace-sidebar button', 'Apply & restart terminals');
        await until('one session once the folder is back', () => sessionChildren(sandbox.home).length === 1, 15000);
        assertEqual(sessionChildren(sandbox.home).map((c) => c.cwd), [dir], 'where the session started');
        await sleep(800);
        await typeInPane(session, 'p1', 'echo "PWD=$PWD"\uE007');
        await waitPaneScreen(session, 'p1', (text) => text.split('\n').some((l) => l.trim() === `PWD=${dir}`), 'echo $PWD');
      } finally {
        await again.close();
      }
    },
  },
  {
    name: 'deck: emoji, CJK, combining marks and ZWJ sequences take the cells the C library gives them',
    noSession: true,
    async run({ sandbox }) {
      const widths = wcswidthTool(sandbox);
      const table = ['abc', '😀', '😀😀😀|END', '🦀 🎉x', '⌚✅', '日本語', '한국어', 'ｆｕｌｌ', 'e\u0301a\u0308', 'n\u0303\u0323', '👩\u200d💻', '👨\u200d👩\u200d👧', 'é€😀'];
      const expected = widths(table);
      assertEqual(expected.filter((w) => w < 0).length, 0, `wcswidth of every case: ${expected}`);
      const dir = path.join(sandbox.root, 'width-table');
      const app = await openProject(sandbox, dir, { id: '5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f' });
      try {
        const { session } = app;
        await waitPaneScreen(session, 'p1', (text) => text.trim() !== '', 'the prompt');
        // Each case written into the pane's emulator from the start of a fresh line; the cursor
        // ends as many cells on as the emulator gives it.
        const got = await session.execAsync(`const [id, table, done] = arguments;
          const term = window.__qdPaneScreens.get(id);
          const out = [];
          const next = (i) => {
            if (i === table.length) return done(out);
            term.write('\\r\\n\\x1b[2K' + table[i], () => { out.push(term.buffer.active.cursorX); next(i + 1); });
          };
          next(0);`, 'p1', table);
        const rows = table.map((text, i) => ({ text, wcswidth: expected[i], cells: got[i] }));
        assertEqual(rows.filter((r) => r.cells !== r.wcswidth), [], 'cases whose cells differ from wcswidth');
        await saveScreenshot(session, 'deck-widths-1400');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck: the role label in a pane, the V4 text broken between words, the whole Sky-Rel buttons, the chooser title and greyed actions that say why',
    noSession: true,
    async run({ sandbox }) {
      const dir = path.join(sandbox.root, 'small-texts');
      const app = await openProject(sandbox, dir, {
        id: '9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a',
        preset: 'v4Tessellane',
        panes: [
          { id: 'agent', role: 'mainAgent', title: 'V4 Tessellane', cwd: dir, isMain: true, sizeWeight: 0.6, startupCommand: 'quelmaris v4 --non-interactive --provider cloud' },
          { id: 'shell', role: 'shell', title: 'Shell', cwd: dir, isMain: false, sizeWeight: 0.4 },
        ],
        settings: { toolsTab: 'skyrel' },
      });
      const { session } = app;
      const ready = 'V4 task input is ready. Enter a brief below. Configure the separate runtime and gateway in Settings before running a task.';
      try {
        for (const [width, height] of [[1400, 900], [960, 700]]) {
          await session.cmd('POST', '/window/rect', { width, height });
          await sleep(600);
          assertEqual(await session.exec(`return [...document.querySelectorAll('.xterm-pane__role')].map((e) => e.textContent)`),
            ['Main Agent', 'Shell'], `the panes' role labels at ${width}`);
          await saveScreenshot(session, `deck-small-texts-${width}`);
          // The button's text stays inside it, and the button inside the tools column (at the
          // narrow size the deck may fold the column away).
          if (width < 1400) continue;
          const fit = await session.waitFor(`const b = [...document.querySelectorAll('.deck-stage__tools button')].find((x) => x.textContent.trim() === 'Check Chromium / Firefox / WebKit');
            const col = document.querySelector('.deck-stage__tools-body');
            if (!b || !col) return null;
            const r = b.getBoundingClientRect(), c = col.getBoundingClientRect();
            return { inside: r.left >= c.left - 0.5 && r.right <= c.right + 0.5, whole: b.scrollWidth <= b.clientWidth, right: r.right, column: c.right };`, 10000);
          assertEqual({ inside: fit.inside, whole: fit.whole }, { inside: true, whole: true }, `the browser check button at ${width}x${height} (${JSON.stringify(fit)})`);
        }
        // Written at the pane's width, the text breaks only between words: no row of it is one
        // the emulator wrapped at its edge.
        await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
        const rows = await session.waitFor(`const term = window.__qdPaneScreens.get('agent');
          if (!term) return null;
          const b = term.buffer.active, rows = [];
          for (let i = 0; i < b.length; i++) {
            const line = b.getLine(i);
            const text = line.translateToString(true);
            if (text.trim()) rows.push({ text, wrapped: line.isWrapped });
          }
          return rows.length ? rows : null;`, 15000);
        assertEqual(rows.map((r) => r.text.trim()).join(' '), ready, 'the V4 text');
        assertEqual(rows.filter((r) => r.wrapped).map((r) => r.text), [], 'rows of it the emulator wrapped mid-word');

        // The folder chooser says what to choose (the real one: no test answers are queued).
        const browse = await session.findXPath("//aside[contains(@class,'workspace-sidebar')]//button[normalize-space(.)='Browse']");
        await session.click(browse);
        const chooser = await until('the folder chooser', () => xdotoolSearch('^Choose the project folder$'), 10000);
        await sleep(500);
        xdotool('windowfocus', '--sync', chooser);
        xdotool('key', 'Escape');
        await until('the chooser to close', () => !xdotoolSearch('^Choose the project folder$'), 10000);

        // Greyed actions say why beside them.
        const why = (label) => `const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === ${JSON.stringify(label)});
          const p = b && document.getElementById(b.getAttribute('aria-describedby') || '');
          return b ? [b.disabled, p ? p.textContent : null] : null;`;
        await clickRail(session, 'Create');
        assertEqual(await session.waitFor(why('Prepare with Main Agent'), 15000),
          [true, 'Generate and Prepare with Main Agent need a media-provider connection: add one with Manage provider connections.'], 'why Prepare is greyed');
        await openSettings(session, 'Manage provider keys');
        assertEqual(await session.waitFor(why('Add media connection'), 10000),
          [true, 'Add media connection needs a connection name and the provider API key.'], 'why Add media connection is greyed');
      } finally {
        await app.close();
      }
    },
  },
];
