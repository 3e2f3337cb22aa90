// Typing into the deck's terminals in the real window: each keystroke reaches the session once,
// whether it comes from the X server (xdotool) or from WebDriver key actions.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep, until, xdotool } from '../harness.mjs';
import { clickRail, showShell, writeProject } from '../pages.mjs';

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

// The bytes a pane's session reads from `offset` on, once `expected` has had time to arrive, and
// a moment more, since anything sent twice would come after it.
async function bytesRead(file, offset, expected) {
  const length = offset + Buffer.byteLength(expected, 'utf8');
  await until('the session to read the line', () => fs.readFileSync(file).length >= length, 15000).catch(() => {});
  await sleep(500);
  return fs.readFileSync(file).subarray(offset);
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
];
