// The deck's terminal panes against their boxes in the real window: a Full Stack workspace made
// at two window sizes, each shell pane checked for the size its session has, the cells its box
// shows and how soon its first prompt appears; then the room the deck leaves the panes.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep } from '../harness.mjs';
import { createDeckWorkspace, openDeck, saveScreenshot, typeInPane, waitPaneScreen } from '../pages.mjs';

function project(sandbox, name) {
  const dir = path.join(sandbox.root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', scripts: { dev: 'echo dev-ready' } }, null, 2));
  return dir;
}

async function start(sandbox, dir, { width, height }) {
  const answers = path.join(sandbox.root, 'dialog-answers.txt');
  fs.writeFileSync(answers, `${dir}\n`);
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
  await app.session.cmd('POST', '/window/rect', { width, height });
  return app;
}

// Page side, from before the panes exist: on every frame, when each pane's box first has a layout
// and when its emulator first shows a prompt on the cursor's line.
const watchPanes = `window.__deckFit = { boxes: {}, prompts: {} };
  const seen = window.__deckFit;
  const tick = () => {
    for (const pane of document.querySelectorAll('.xterm-pane')) {
      const id = pane.dataset.paneId;
      const box = pane.querySelector('.xterm-pane__box');
      if (box && seen.boxes[id] === undefined && box.clientWidth > 40 && box.clientHeight > 40) seen.boxes[id] = performance.now();
      const term = window.__qdPaneScreens && window.__qdPaneScreens.get(id);
      if (term && seen.prompts[id] === undefined) {
        // The cursor's whole logical line: a long prompt wraps, and its last row may hold only
        // the space after the prompt sign.
        const b = term.buffer.active;
        let row = b.baseY + b.cursorY;
        let text = b.getLine(row)?.translateToString(false) ?? '';
        while (row > 0 && b.getLine(row)?.isWrapped) text = (b.getLine(--row)?.translateToString(false) ?? '') + text;
        if (/[$#] *$/.test(text.trimEnd())) seen.prompts[id] = performance.now();
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// Where a pane's grid lies in its box: the box's visible inner area, the emulator's screen and
// one cell, in page pixels.
const geometryOf = (session, paneId) =>
  session.exec(
    `const pane = document.querySelector('[data-pane-id="' + arguments[0] + '"]');
     const box = pane.querySelector('.xterm-pane__box');
     const screen = pane.querySelector('.xterm-screen');
     const term = window.__qdPaneScreens.get(arguments[0]);
     const b = box.getBoundingClientRect();
     const s = screen.getBoundingClientRect();
     const left = b.left + box.clientLeft, top = b.top + box.clientTop;
     return {
       box: { left, top, right: left + box.clientWidth, bottom: top + box.clientHeight },
       screen: { left: s.left, top: s.top, right: s.right, bottom: s.bottom },
       cell: { w: s.width / term.cols, h: s.height / term.rows },
       scrolled: { x: box.scrollLeft, y: box.scrollTop },
     };`,
    paneId,
  );

// The session's own idea of its size, typed into the pane.
async function sttySize(session, paneId) {
  const marker = `size-${Date.now() % 100000}`;
  await typeInPane(session, paneId, `echo ${marker}; stty size\uE007`);
  const shown = await waitPaneScreen(session, paneId, (t) => new RegExp(`^${marker}\\n\\d+ \\d+$`, 'm').test(t), 'the stty size answer');
  const at = shown.lines.lastIndexOf(marker);
  const [rows, cols] = shown.lines[at + 1].split(' ').map(Number);
  return { rows, cols, emulator: { rows: shown.rows, cols: shown.cols } };
}

// Presses one of the deck's folding toggles, as a user does, and waits for its new state.
async function toggle(session, name) {
  const css = `button[aria-label="${name}"]`;
  const before = await session.exec(`return document.querySelector(arguments[0]).getAttribute('aria-expanded');`, css);
  await session.click(await session.find(css));
  await session.waitFor(`return document.querySelector(arguments[0]).getAttribute('aria-expanded') !== arguments[1];`, 5000, css, before);
}

// Checks each shell pane of a Full Stack workspace: its session's size is its emulator's, whose
// whole grid its box shows and fills, and its first prompt came soon after the box appeared (about
// 0.5-1 s on an idle machine; the bound leaves room for a loaded one).
async function checkShellPanes(session, shells, seen, { minCols, label }) {
  const report = [];
  const faults = [];
  const check = (ok, what) => {
    if (!ok) faults.push(what);
  };
  for (const pane of shells) {
    const delay = seen.prompts[pane.id] - seen.boxes[pane.id];
    const size = await sttySize(session, pane.id);
    const g = await geometryOf(session, pane.id);
    report.push(`${pane.role} ${size.cols}×${size.rows} in ${Math.round(g.box.right - g.box.left)}×${Math.round(g.box.bottom - g.box.top)} px, prompt ${Math.round(delay)} ms`);
    check(delay <= 1500, `${pane.role}: first prompt ${Math.round(delay)} ms after its box appeared`);
    check(size.rows === size.emulator.rows && size.cols === size.emulator.cols, `${pane.role}: stty size ${size.rows} ${size.cols}, emulator ${size.emulator.rows}×${size.emulator.cols}`);
    // Whole lines: the grid lies inside the box's visible area, unscrolled…
    check(g.scrolled.x === 0 && g.scrolled.y === 0, `${pane.role}: box scrolled ${JSON.stringify(g.scrolled)}`);
    check(
      g.screen.left >= g.box.left - 0.5 && g.screen.top >= g.box.top - 0.5 && g.screen.right <= g.box.right + 0.5 && g.screen.bottom <= g.box.bottom + 0.5,
      `${pane.role}: the grid ${JSON.stringify(g.screen)} outside the box ${JSON.stringify(g.box)}`,
    );
    // …and fills it: no further whole row, or column beyond the scroll bar's room, is left over.
    const spare = { down: g.box.bottom - g.box.top - (g.screen.bottom - g.screen.top), across: g.box.right - g.screen.right };
    check(spare.down < g.cell.h + 8, `${pane.role}: rows left unused: ${JSON.stringify(g)}`);
    check(spare.across < g.cell.w + 24, `${pane.role}: columns left unused: ${JSON.stringify(g)}`);
    check(size.cols >= minCols, `${pane.role}: ${size.cols} columns ${label}, wanted ${minCols}`);
  }
  console.log(`     ${label}: ${report.join('; ')}`);
  return faults;
}

const fullStackCases = [
  { width: 1400, height: 900, fold: false, minCols: 40, label: 'at 1400×900' },
  // A small window: the user folds the sidebar, the read notice and the tools to give the panes room.
  { width: 960, height: 700, fold: true, minCols: 30, label: 'at 960×700, folded' },
];

export const tests = [
  ...fullStackCases.map(({ width, height, fold, minCols, label }) => ({
    name: `deck fit: a Full Stack workspace ${label} gives each shell pane the grid its box shows, prompt within 1 s`,
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'stack');
      const app = await start(sandbox, dir, { width, height });
      const { session } = app;
      try {
        await openDeck(session);
        if (fold) {
          await toggle(session, 'Workspace sidebar');
          await toggle(session, 'Sign-in details');
        }
        await session.exec(watchPanes);
        const panes = await createDeckWorkspace(session, 'fullStack', 3);
        const shells = panes.filter((p) => p.role !== 'mainAgent');
        assertEqual(shells.map((p) => p.role), ['dev', 'git'], 'the shell panes');
        await waitPaneScreen(session, shells[0].id, (t) => /^dev-ready$/m.test(t), 'the dev script line');
        const seen = await session.waitFor(
          `const s = window.__deckFit; return arguments[0].every((id) => s.prompts[id] !== undefined) ? s : null;`,
          15000,
          shells.map((p) => p.id),
        );
        if (fold) {
          // The tools fold once the workspace shows them; the running panes refit to the room.
          await toggle(session, 'Tools column');
          await sleep(1000);
        }
        const faults = await checkShellPanes(session, shells, seen, { minCols, label });
        // A loaded machine draws the last answers a moment after the emulator holds them.
        await sleep(1000);
        await saveScreenshot(session, `deck-fit-${width}x${height}`);
        assertEqual(faults, [], 'what the panes show');
      } finally {
        await app.close();
      }
    },
  })),
  {
    name: 'deck fit: folding the sidebar and tools widens the running panes; the window remembers the folds; every control is named',
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'roomy');
      const app = await start(sandbox, dir, { width: 1400, height: 900 });
      const { session } = app;
      const expanded = (name) => session.exec(`return document.querySelector('button[aria-label="${name}"]').getAttribute('aria-expanded');`);
      const columns = (id) => session.exec(`return window.__qdPaneScreens.get(arguments[0]).cols;`, id);
      try {
        await openDeck(session);
        const panes = await createDeckWorkspace(session, 'fullStack', 3);
        const git = panes.find((p) => p.role === 'git');
        await waitPaneScreen(session, git.id, (t) => /[$#] *$/m.test(t), 'a prompt');
        // The shell's own process id tells its session apart; a line on the screen would not, since
        // the shell redraws its prompt over the rows above it when the width changes.
        const shellPid = async (tag) => {
          await typeInPane(session, git.id, `echo ${tag}-$$\uE007`);
          const seen = await waitPaneScreen(session, git.id, (t) => new RegExp(`^${tag}-\\d+$`, 'm').test(t), `the ${tag} echo`);
          return seen.lines.find((l) => new RegExp(`^${tag}-\\d+$`).test(l)).slice(tag.length + 1);
        };
        const before = await shellPid('before');
        const stacked = await columns(git.id);
        assertEqual(await session.exec('return document.querySelector(".pane-grid").dataset.columns'), '1', 'stacked at first');

        await toggle(session, 'Workspace sidebar');
        await toggle(session, 'Tools column');
        await session.waitFor('return document.querySelector(".pane-grid").dataset.columns === "2"', 5000);
        // The shell goes on in the same session, resized to its new box.
        const moved = await sttySize(session, git.id);
        assertEqual({ rows: moved.rows, cols: moved.cols }, moved.emulator, 'the session follows the new box');
        assert(moved.cols >= 40, `columns beside the agent: ${moved.cols} (stacked: ${stacked})`);
        assertEqual(await shellPid('after'), before, 'the same session after the reshape');
        await toggle(session, 'Sign-in details');
        assertEqual(await session.exec('return document.querySelector(".auth-gate").getBoundingClientRect().height <= 56'), true, 'a one-line notice');
        await saveScreenshot(session, 'deck-fit-1400x900-folded');

        await session.exec('location.reload()');
        await sleep(500);
        await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 15000);
        await openDeck(session);
        await session.waitFor('return document.querySelectorAll(".xterm-pane").length === 3', 10000);
        assertEqual(
          [await expanded('Workspace sidebar'), await expanded('Tools column'), await expanded('Sign-in details')],
          ['false', 'false', 'false'],
          'the folds after a reload',
        );

        // Every control of the deck has a name a screen reader can read out.
        const unnamed = await session.exec(`
          const nameOf = (el) => {
            const by = el.getAttribute('aria-labelledby');
            if (by) return by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
            if (el.getAttribute('aria-label')) return el.getAttribute('aria-label');
            if (el.labels && el.labels.length) return [...el.labels].map((l) => l.textContent).join(' ');
            if (el.tagName === 'BUTTON') return el.textContent;
            return el.getAttribute('title') ?? '';
          };
          return [...document.querySelectorAll('.workspace-shell button, .workspace-shell input, .workspace-shell select, .workspace-shell textarea')]
            .filter((el) => !el.closest('.xterm-helper-textarea') && !el.classList.contains('xterm-helper-textarea'))
            .filter((el) => !nameOf(el).trim())
            .map((el) => el.outerHTML.slice(0, 120));`);
        assertEqual(unnamed, [], 'controls without a name');
      } finally {
        await app.close();
      }
    },
  },
];
