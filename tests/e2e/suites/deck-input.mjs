// Typing into the deck's terminals in the real window: each keystroke reaches the session once,
// whether it comes from the X server (xdotool) or from WebDriver key actions, and Ctrl+Tab takes
// the focus out of a terminal to the next pane and on to the controls after the terminals.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep, until, xdotool } from '../harness.mjs';
import { clickRail, saveScreenshot, showShell, writeProject } from '../pages.mjs';

// Each shell pane keeps the raw bytes its session reads in a file and shows them as cat -v does.
// A pane given a command runs that instead and keeps no file.
function deckProject(sandbox, panes, preset) {
  const dir = path.join(sandbox.root, 'typing');
  const files = Object.fromEntries(panes.filter((p) => !p.command).map((p) => [p.id, path.join(sandbox.root, `${p.id}.bin`)]));
  writeProject(sandbox, dir, {
    id: '4c1d7e2a-9b3f-4a61-8d2e-6f0a1b2c3d4e',
    preset,
    panes: panes.map((p) => ({
      id: p.id, role: p.role, title: p.title, cwd: dir, isMain: p.role === 'mainAgent', sizeWeight: 1 / panes.length,
      startupCommand: p.command ?? `tee '${files[p.id]}' | cat -v`,
    })),
  });
  return files;
}

async function openDeck(sandbox, panes, preset) {
  const files = deckProject(sandbox, panes, preset);
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
  const { session } = app;
  await showShell(session);
  await clickRail(session, 'Projects & agents');
  // tee has started in every shell pane once its file exists.
  await until('every pane to run tee', () => Object.values(files).every((f) => fs.existsSync(f)), 20000);
  await session.waitFor(`return document.querySelectorAll('.xterm-pane textarea').length === arguments[0]`, 10000, panes.length);
  return { app, session, files };
}

const mainWindow = () => {
  const win = xdotool('search', '--onlyvisible', '--name', '^Quelmaris Drelvaunt$')?.split('\n')[0];
  assert(win, 'the main window on the X server');
  xdotool('windowfocus', '--sync', win);
  return win;
};

const focusPane = (session, id) =>
  session.exec(`const t = document.querySelector('[data-pane-id="' + arguments[0] + '"] textarea');
    if (!t) return false;
    t.focus();
    return document.activeElement === t;`, id);

// What the page's focus is on: a pane's terminal, or a control with its name.
const focused = (session) =>
  session.exec(`const a = document.activeElement;
    if (!a || a === document.body) return { where: 'body' };
    const pane = a.closest('[data-pane-id]');
    if (pane) return { where: 'pane', pane: pane.dataset.paneId, label: a.getAttribute('aria-label') };
    return {
      where: a.closest('.deck-stage__tools') ? 'tools' : a.closest('.comfort-prompt') ? 'prompt'
        : a.closest('.workspace-shell') ? 'deck' : 'page',
      tag: a.tagName,
      name: a.getAttribute('aria-label') || (a.labels && a.labels[0] ? a.labels[0].textContent.trim() : '')
        || a.getAttribute('placeholder') || a.textContent.trim().slice(0, 40),
      walk: a.dataset.walk ?? null,
    };`);

// The bytes a pane's session reads from `offset` on, once `expected` has had time to arrive, and
// a moment more, since anything sent twice would come after it.
async function bytesRead(file, offset, expected) {
  const length = offset + Buffer.byteLength(expected, 'utf8');
  await until('the session to read the line', () => fs.readFileSync(file).length >= length, 15000).catch(() => {});
  await sleep(500);
  return fs.readFileSync(file).subarray(offset);
}

async function waitBytes(file, expected, what) {
  const got = await bytesRead(file, 0, expected);
  assert(got.equals(Buffer.from(expected, 'utf8')),
    `${what}: the session read ${JSON.stringify(got.toString('utf8'))}, typed ${JSON.stringify(expected)}`);
}

// Types each line of the table into a pane with `type` (Enter included) and answers the lines the
// session read otherwise, as { line, read } with both in hexadecimal too.
async function typeTable(session, pane, file, type) {
  const wrong = [];
  let offset = 0;
  for (const text of table) {
    assert(await focusPane(session, pane), `the pane ${pane} takes the focus`);
    await type(text);
    const line = `${text}\n`;
    const got = await bytesRead(file, offset, line);
    offset += got.length;
    if (!got.equals(Buffer.from(line, 'utf8'))) {
      wrong.push({ line, read: got.toString('utf8'), lineHex: Buffer.from(line).toString('hex'), readHex: got.toString('hex') });
    }
  }
  return wrong;
}

// ASCII, Latin-1, the euro sign, CJK, emoji (one twice in a row), combining marks, and letters
// typed twice: all must arrive as typed, repeats included.
const table = [
  `printf 'ok %s' "a b"`,
  'é ü ß ñ ÿ',
  `printf 'é€😀\\n'`,
  '日本語 中文 한국어',
  '😀😀 🦀 🎉x',
  'e\u0301 a\u0308 n\u0303',
  'aa éé 😀😀😀 ll',
];

// xdotool types a character that is on no key by binding a spare key to it for that one press and
// unbinding it at once; a program that reads the changed key map late sees the key unbound and
// loses the character, whatever it does with its keys. So the characters typed here first get keys
// of their own, as on a keyboard that has them, and xdotool finds them there. Answers the undo.
function keyboardWith(text) {
  const xkb = (args, input) => {
    const r = spawnSync('xkbcomp', args, { input, encoding: 'utf8' });
    assertEqual(r.status, 0, `xkbcomp ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  const original = xkb(['-xkb', process.env.DISPLAY, '-']);
  const section = (name) => {
    const start = original.indexOf(`xkb_${name} `);
    return [start, original.indexOf('\n};', start)];
  };
  const [codesStart, codesEnd] = section('keycodes');
  const [symbolsStart, symbolsEnd] = section('symbols');
  let symbols = original.slice(symbolsStart, symbolsEnd);
  const bound = new Set([...symbols.matchAll(/key\s+<(\w+)>/g)].map((m) => m[1]));
  // Keys without a symbol, then the vendor keys (XF86…), which nothing here presses.
  const spare = [...original.slice(codesStart, codesEnd).matchAll(/<(\w+)>\s*=\s*\d+;/g)].map((m) => m[1]).filter((k) => !bound.has(k));
  const vendor = [...symbols.matchAll(/^\s*key\s+<(\w+)>\s*\{\s*\[\s*XF86\w+\s*\]\s*\};$/gm)].map((m) => m[1]);
  const keys = [...spare, ...vendor];
  const chars = [...new Set([...text].filter((ch) => ch.codePointAt(0) > 0x7e))];
  assert(chars.length <= keys.length, `${chars.length} characters, ${keys.length} keys to put them on`);
  const lines = chars.map((ch, i) => {
    const key = keys[i];
    symbols = symbols.replace(new RegExp(`^\\s*key\\s+<${key}>.*$`, 'm'), '');
    return `    key <${key}> { [ U${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ] };`;
  });
  xkb(['-w', '0', '-', process.env.DISPLAY], `${original.slice(0, symbolsStart)}${symbols}\n${lines.join('\n')}${original.slice(symbolsEnd)}`);
  return () => xkb(['-w', '0', '-', process.env.DISPLAY], original);
}

// WebDriver key actions: one key down and up per character, Enter as its key.
async function typeByWebDriver(session, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
  actions.push({ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' });
  await session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

// The X server's clipboard and primary selection, read and owned by a small GTK program built at
// test time, as another application on the desktop would.
function selections(sandbox) {
  const source = path.join(sandbox.root, 'selection.c');
  const binary = path.join(sandbox.root, 'selection');
  fs.writeFileSync(source, `#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  GtkClipboard* board = gtk_clipboard_get(strcmp(argv[2], "primary") == 0 ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  if (strcmp(argv[1], "get") == 0) {
    gchar* text = gtk_clipboard_wait_for_text(board);
    if (text) fputs(text, stdout);
    return text ? 0 : 1;
  }
  if (argc < 4) return 2;
  gtk_clipboard_set_text(board, argv[3], -1);
  puts("owned");
  fflush(stdout);
  gtk_main();
  return 0;
}
`);
  const flags = spawnSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' });
  assertEqual(flags.status, 0, 'pkg-config gtk+-3.0');
  const cc = spawnSync('cc', ['-o', binary, source, ...flags.stdout.trim().split(/\s+/)], { encoding: 'utf8' });
  assertEqual(cc.status, 0, `cc selection.c: ${cc.stderr}`);
  const owners = [];
  return {
    get(which) {
      const r = spawnSync(binary, ['get', which], { encoding: 'utf8', timeout: 5000 });
      return r.status === 0 ? r.stdout : null;
    },
    // Owns the selection with `text` until the next own() of it or end().
    async own(which, text) {
      const child = spawn(binary, ['set', which, text], { stdio: ['ignore', 'pipe', 'inherit'] });
      owners.push(child);
      await new Promise((resolve, reject) => {
        child.stdout.once('data', resolve);
        child.once('exit', (code) => reject(new Error(`selection owner ended: ${code}`)));
      });
    },
    end() {
      for (const child of owners) child.kill();
    },
  };
}

export const tests = [
  {
    name: 'deck input: strings typed with X key events and with WebDriver key actions reach the session once each',
    noSession: true,
    async run({ sandbox }) {
      const { app, session, files } = await openDeck(sandbox, [
        { id: 'x-keys', role: 'shell', title: 'Shell' },
        { id: 'wd-keys', role: 'git', title: 'Git' },
      ]);
      const restoreKeyboard = keyboardWith(table.join(''));
      try {
        // The app takes the new key map before the first key.
        await sleep(500);
        mainWindow();
        const byX = await typeTable(session, 'x-keys', files['x-keys'], async (text) => {
          assert(xdotool('type', '--delay', '40', text) !== null, `xdotool typed ${text}`);
          assert(xdotool('key', 'Return') !== null, 'xdotool pressed Return');
        });
        const byWebDriver = await typeTable(session, 'wd-keys', files['wd-keys'], (text) => typeByWebDriver(session, text));
        assertEqual({ byX, byWebDriver }, { byX: [], byWebDriver: [] }, 'lines the sessions read otherwise than typed');
      } finally {
        restoreKeyboard();
        await app.close();
      }
    },
  },
  {
    // A V4 workspace: its Main Agent pane takes no typing, and its prompt takes a brief without
    // an account, so every control of the deck is there to reach.
    name: 'deck input: Ctrl+Tab leaves a terminal for the next pane and the tools, and the keyboard walk reaches every control',
    noSession: true,
    async run({ sandbox }) {
      const { app, session, files } = await openDeck(sandbox, [
        { id: 'agent', role: 'mainAgent', title: 'V4 Tessellane', command: 'quelmaris v4 --non-interactive --provider cloud' },
        { id: 'shell', role: 'shell', title: 'Shell' },
        { id: 'git', role: 'git', title: 'Git' },
      ], 'v4Tessellane');
      const key = (...keys) => assert(xdotool('key', '--delay', '30', ...keys) !== null, `xdotool key ${keys.join(' ')}`);
      // xdotool returns once the X server has the keys; the window takes them a moment later, so
      // a key that moves the focus is read once the focus has left where it was (or after 3 s).
      const afterMove = async (...keys) => {
        const before = JSON.stringify(await focused(session));
        key(...keys);
        const end = Date.now() + 3000;
        let at = await focused(session);
        while (JSON.stringify(at) === before && Date.now() < end) {
          await sleep(50);
          at = await focused(session);
        }
        return at;
      };
      const paneAfter = async (keys, pane, what) => {
        const at = await afterMove(...keys);
        assertEqual(at.pane, pane, `${what} (${JSON.stringify(at)})`);
      };
      // Keys that must leave the focus where it is: read after the window has had time to act.
      const paneStays = async (keys, pane, what) => {
        key(...keys);
        await sleep(500);
        const at = await focused(session);
        assertEqual(at.pane, pane, `${what} (${JSON.stringify(at)})`);
      };
      try {
        mainWindow();
        // The keys a terminal keeps stay in it; Ctrl+Tab goes on, also from the pane without input.
        assert(await focusPane(session, 'agent'), 'the agent pane takes the focus');
        await paneAfter(['ctrl+Tab'], 'shell', 'Ctrl+Tab from the agent pane');
        await paneStays(['Tab', 'shift+Tab', 'Escape', 'F6'], 'shell', 'Tab, Shift+Tab, Escape and F6 in the shell pane');
        await paneAfter(['ctrl+Tab'], 'git', 'Ctrl+Tab from the shell pane');
        await saveScreenshot(session, 'deck-input-focus-1400');
        const out = await afterMove('ctrl+Tab');
        assertEqual(out.where, 'tools', `Ctrl+Tab from the last pane goes on to the tools (${JSON.stringify(out)})`);
        await paneAfter(['shift+Tab'], 'git', 'Shift+Tab from the tools');
        await paneAfter(['ctrl+shift+Tab'], 'shell', 'Ctrl+Shift+Tab from the git pane');
        await paneAfter(['ctrl+shift+Tab'], 'agent', 'Ctrl+Shift+Tab from the shell pane');
        const before = await afterMove('ctrl+shift+Tab');
        assert(before.where === 'deck' || before.where === 'page', `Ctrl+Shift+Tab from the first pane leaves the terminals (${JSON.stringify(before)})`);

        // The walk: every control of the deck, in page order, with Tab, and Ctrl+Tab in a terminal.
        const count = await session.exec(`let n = 0;
          for (const el of document.querySelector('.workspace-shell').querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')) {
            delete el.dataset.walk;
            if (el.tabIndex < 0 || el.matches(':disabled') || el.closest('[hidden], [inert]')) continue;
            if (!el.checkVisibility({ visibilityProperty: true })) continue;
            el.dataset.walk = String(n++);
          }
          document.querySelector('[data-walk="0"]').focus();
          return n;`);
        assert(count > 5, `controls on the deck: ${count}`);
        const visited = new Set();
        const stops = [];
        for (let step = 0; step < count * 2 + 10; step++) {
          const at = await focused(session);
          stops.push(at.where === 'pane' ? `pane:${at.pane}` : `${at.where}:${at.name}`);
          if (at.where === 'pane') {
            visited.add(await session.exec('return document.activeElement.dataset.walk'));
            await afterMove('ctrl+Tab');
            continue;
          }
          if (at.walk === null || !['deck', 'tools', 'prompt'].includes(at.where)) break;
          visited.add(at.walk);
          await afterMove('Tab');
        }
        const missed = [];
        for (let i = 0; i < count; i++) if (!visited.has(String(i))) missed.push(i);
        const names = await session.exec(`return arguments[0].map((i) => {
            const el = document.querySelector('[data-walk="' + i + '"]');
            return el.tagName + ' ' + (el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30));
          });`, missed);
        const walk = stops.join(' → ');
        assertEqual(names, [], `controls the walk missed (walk: ${walk})`);
        for (const want of ['pane:agent', 'pane:shell', 'pane:git']) assert(stops.includes(want), `the walk reaches ${want} (${walk})`);
        assert(stops.some((s) => s.startsWith('tools:')), `the walk reaches the tools (${walk})`);
        assert(stops.includes('prompt:Brief for the agent'), `the walk reaches the prompt (${walk})`);

        // A screen reader tells the way out with the terminal's name.
        const label = await session.exec(`return document.querySelector('[data-pane-id="shell"] textarea').getAttribute('aria-label')`);
        assertEqual(label, 'Shell terminal. Ctrl+Tab moves to the next pane, Ctrl+Shift+Tab to the previous one.', "the terminal input's name");

        // The shell pane had Tab, Shift+Tab, Escape and F6; no move key reached a session.
        const after = { shell: '\t\x1b[Z\x1b\x1b[17~end-shell\n', git: 'end-git\n' };
        for (const [id, bytes] of Object.entries(after)) {
          assert(await focusPane(session, id), `the ${id} pane takes the focus`);
          assert(xdotool('type', '--delay', '40', `end-${id}`) !== null, 'xdotool type');
          key('Return');
          await waitBytes(files[id], bytes, `the ${id} pane's session after the walk`);
        }
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck input: Ctrl+Shift+C copies the selection; Ctrl+Shift+V, Shift+Insert and the middle button paste',
    noSession: true,
    async run({ sandbox }) {
      const board = selections(sandbox);
      const { app, session, files } = await openDeck(sandbox, [{ id: 'keys', role: 'shell', title: 'Shell' }]);
      const file = files.keys;
      const key = (...keys) => assert(xdotool('key', '--delay', '40', ...keys) !== null, `xdotool key ${keys.join(' ')}`);
      let offset = 0;
      const readLine = async (line, what) => {
        const got = await bytesRead(file, offset, line);
        offset += got.length;
        assertEqual(got.toString('utf8'), line, what);
      };
      try {
        const win = mainWindow();
        // Text shown in the pane, selected there.
        const selected = await session.execAsync(`const [id, done] = arguments;
          const term = window.__qdPaneScreens.get(id);
          term.write('\\r\\ncopy-me 😀 \\u65e5\\u672c\\r\\n', () => {
            const b = term.buffer.active;
            const row = b.baseY + b.cursorY - 1;
            term.select(0, row, 'copy-me 😀 \\u65e5\\u672c'.length + 3);
            done(term.getSelection());
          });`, 'keys');
        assertEqual(selected, 'copy-me 😀 \u65e5\u672c', 'the selection in the pane');
        await board.own('clipboard', 'before');
        assert(await focusPane(session, 'keys'), 'the pane takes the focus');
        key('ctrl+shift+c');
        await until('the clipboard to hold the selection', () => board.get('clipboard') === selected, 5000);
        // The copy key reached no session.
        key('Return');
        await readLine('\n', 'what the session read after Ctrl+Shift+C');

        await board.own('clipboard', 'pasted-by-ctrl-shift-v');
        assert(await focusPane(session, 'keys'), 'the pane takes the focus');
        key('ctrl+shift+v', 'Return');
        await readLine('pasted-by-ctrl-shift-v\n', 'Ctrl+Shift+V');

        await board.own('clipboard', 'pasted-by-shift-insert');
        key('shift+Insert', 'Return');
        await readLine('pasted-by-shift-insert\n', 'Shift+Insert');

        await board.own('primary', 'pasted-by-middle-button');
        const at = await session.exec(`const r = document.querySelector('[data-pane-id="keys"] .xterm-screen').getBoundingClientRect();
          return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
        assert(xdotool('mousemove', '--window', win, String(at.x), String(at.y)) !== null, 'xdotool mousemove');
        await sleep(200);
        assert(xdotool('click', '2') !== null, 'xdotool click 2');
        await sleep(300);
        key('Return');
        await readLine('pasted-by-middle-button\n', 'the middle button');
      } finally {
        board.end();
        await app.close();
      }
    },
  },
];
