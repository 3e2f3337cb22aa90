// The deck's terminal panes against their boxes in the real window: a Full Stack workspace made
// at two window sizes, each shell pane checked for the size its session has, the cells its box
// shows and how soon its first prompt appears; every preset, signed out and signed in, at the
// window sizes from the largest common one down to the smallest the window allows, each pane's
// whole grid in view; the room the deck leaves the panes, folded by the user or by itself; the
// dividers between stacked panes.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, repo, sleep } from '../harness.mjs';
import { createDeckWorkspace, openDeck, saveScreenshot, typeInPane, waitPaneScreen } from '../pages.mjs';

function project(sandbox, name) {
  const dir = path.join(sandbox.root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', scripts: { dev: 'echo dev-ready' } }, null, 2));
  return dir;
}

// A signed-in agent account: a stand-in agent first on PATH and its session file. The session
// check that follows goes to a proxy on a closed loopback port, so it reaches nothing and the
// session stands as the file says.
function signIn(sandbox) {
  const bin = path.join(sandbox.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, 'quelmaris');
  fs.copyFileSync(path.join(repo, 'tests/support/fake_program.sh'), program);
  fs.chmodSync(program, 0o755);
  fs.mkdirSync(`${program}.fake`, { recursive: true });
  fs.writeFileSync(path.join(`${program}.fake`, '--version.out'), 'quelmaris 1.13.45\n');
  sandbox.env.PATH = `${bin}:${process.env.PATH}`;
  fs.mkdirSync(path.join(sandbox.home, '.quelmaris'), { recursive: true });
  fs.writeFileSync(
    path.join(sandbox.home, '.quelmaris', 'config.json'),
    JSON.stringify({ data: { authToken: 'deck-fit-token', email: 'fit@example.com', userId: 'u-fit', plan: 'free' } }),
  );
  for (const v of ['https_proxy', 'HTTPS_PROXY']) sandbox.env[v] = 'http://127.0.0.1:9';
}

async function start(sandbox, dir, { width, height }, { signedIn = false } = {}) {
  const answers = path.join(sandbox.root, 'dialog-answers.txt');
  fs.writeFileSync(answers, `${dir}\n`);
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  if (signedIn) signIn(sandbox);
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
       grid: { cols: term.cols, rows: term.rows },
       scrolled: { x: box.scrollLeft, y: box.scrollTop },
       overflow: { x: box.scrollWidth - box.clientWidth, y: box.scrollHeight - box.clientHeight },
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
  // A small window, the read sign-in notice folded by the user.
  { width: 960, height: 700, fold: true, minCols: 30, label: 'at 960×700, the sign-in notice folded' },
];

// Whether the sidebar and the tools are open, and what the window keeps as the user's folds.
const foldState = (session) =>
  session.exec(`const open = (name) => document.querySelector('button[aria-label="' + name + '"]')?.getAttribute('aria-expanded') ?? null;
    return {
      sidebar: open('Workspace sidebar'),
      tools: open('Tools column'),
      stored: ['drelvaunt-deck-sidebar-collapsed', 'drelvaunt-deck-tools-collapsed'].map((k) => sessionStorage.getItem(k)),
    };`);

// Every pane as laid out: a pane waiting for the agent's sign-in by its box, every other one by
// where its emulator's grid lies in its box; and the pane grid's own box.
const panesNow = (session) =>
  session.exec(`const grid = document.querySelector('.pane-grid').getBoundingClientRect();
    return {
      grid: { width: grid.width, height: grid.height },
      panes: [...document.querySelectorAll('.xterm-pane')].map((p) => {
        const r = p.getBoundingClientRect();
        const term = window.__qdPaneScreens && window.__qdPaneScreens.get(p.dataset.paneId);
        return { id: p.dataset.paneId, role: p.dataset.role, gated: p.classList.contains('xterm-pane--gated'),
          left: r.left, width: r.width, height: r.height, cols: term ? term.cols : null, rows: term ? term.rows : null };
      }),
    };`);

// What is wrong with a pane's grid against its box: any cell outside the visible area (the box
// scrolled or overflowing, the screen beyond its edges), or whole rows or columns left unused.
function gridFaults(role, g) {
  const faults = [];
  if (g.scrolled.x !== 0 || g.scrolled.y !== 0) faults.push(`${role}: box scrolled ${JSON.stringify(g.scrolled)}`);
  if (g.overflow.x > 0 || g.overflow.y > 0) faults.push(`${role}: ${JSON.stringify(g.overflow)} px of the grid scroll out of view ${JSON.stringify(g)}`);
  if (!(g.screen.left >= g.box.left - 0.5 && g.screen.top >= g.box.top - 0.5 && g.screen.right <= g.box.right + 0.5 && g.screen.bottom <= g.box.bottom + 0.5)) {
    faults.push(`${role}: the ${g.grid.cols}×${g.grid.rows} grid ${JSON.stringify(g.screen)} outside the box ${JSON.stringify(g.box)}`);
  }
  const spare = { down: g.box.bottom - g.box.top - (g.screen.bottom - g.screen.top), across: g.box.right - g.screen.right };
  if (spare.down >= g.cell.h + 8) faults.push(`${role}: rows left unused: ${JSON.stringify(g)}`);
  if (spare.across >= g.cell.w + 24) faults.push(`${role}: columns left unused: ${JSON.stringify(g)}`);
  return faults;
}

// Every pane of the deck against its box, after a change of size has settled: each emulator's grid
// whole in view, each session at its emulator's size (stty size typed into the pane), a pane that
// shows only the sign-in text in a strip of its own. Answers what was seen.
async function checkAllPanes(session, label, { sessions }) {
  let faults = [];
  let seen = null;
  // The panes refit a moment after the window's size changes; a loaded machine takes longer.
  for (let attempt = 0; attempt < 4; attempt++) {
    await sleep(attempt === 0 ? 1200 : 1500);
    faults = [];
    seen = await panesNow(session);
    for (const pane of seen.panes) {
      if (pane.gated) continue;
      if (pane.cols === null) {
        faults.push(`${pane.role}: no emulator`);
        continue;
      }
      pane.geometry = await geometryOf(session, pane.id);
      faults.push(...gridFaults(pane.role, pane.geometry));
    }
    if (faults.length === 0) break;
  }
  for (const pane of seen.panes) {
    if (pane.gated || !sessions(pane)) continue;
    const size = await sttySize(session, pane.id);
    pane.stty = `${size.cols}×${size.rows}`;
    if (size.rows !== size.emulator.rows || size.cols !== size.emulator.cols) {
      faults.push(`${pane.role}: stty size ${size.rows} ${size.cols}, emulator ${size.emulator.rows}×${size.emulator.cols}`);
    }
  }
  const gated = seen.panes.filter((p) => p.gated);
  if (gated.length && gated.length < seen.panes.length) {
    // The sign-in text's strip: a line or two of text, the other panes sharing the rest.
    const strip = Math.max(...gated.map((p) => p.height));
    if (strip > 64) faults.push(`the sign-in strip is ${Math.round(strip)} px tall in a ${Math.round(seen.grid.height)} px grid`);
  }
  const folds = await foldState(session);
  console.log(`     ${label}: ${seen.panes.map((p) => (p.gated ? `${p.role} sign-in strip ${Math.round(p.height)} px` : `${p.role} ${p.cols}×${p.rows}${p.stty ? ` (stty ${p.stty})` : ''} in ${Math.round(p.width)}×${Math.round(p.height)} px`)).join('; ')}; sidebar open ${folds.sidebar}, tools open ${folds.tools}`);
  return { faults, seen, folds };
}

// Drags the divider at the given index among those between stacked panes (top to bottom, in the
// page) by dy pixels, as a mouse does; answers how far it moved.
async function dragDivider(session, index, dy) {
  const where = `const bars = [...document.querySelectorAll('.pane-grid [class*="sash-module_sash__"]')]
      .map((e) => e.getBoundingClientRect()).filter((r) => r.width > r.height && r.width > 0)
      .sort((a, b) => a.top - b.top);
    const r = bars[arguments[0]];
    return r ? { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), top: r.top } : null;`;
  const before = await session.exec(where, index);
  assert(before, `a divider ${index} between stacked panes`);
  await session.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, x: before.x, y: before.y, origin: 'viewport' },
        { type: 'pointerDown', button: 0 },
        { type: 'pause', duration: 100 },
        { type: 'pointerMove', duration: 200, x: before.x, y: before.y + Math.round(dy / 2), origin: 'viewport' },
        { type: 'pointerMove', duration: 200, x: before.x, y: before.y + dy, origin: 'viewport' },
        { type: 'pause', duration: 100 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await session.cmd('DELETE', '/actions');
  await sleep(300);
  const after = await session.exec(where, index);
  return after.top - before.top;
}

// Each divider of the pane grid: named, telling its orientation and place, focusable with a focus
// ring, and moved by the arrow keys (one step up or left, then back).
async function dividerKeyFaults(session) {
  const faults = [];
  const bars = await session.exec(`return [...document.querySelectorAll('.pane-grid [class*="sash-module_sash__"]')]
    .filter((e) => e.getBoundingClientRect().width > 0).map((e, i) => { e.dataset.fitBar = String(i); return {
      i, role: e.getAttribute('role'), name: e.getAttribute('aria-label'), orientation: e.getAttribute('aria-orientation'),
      now: e.getAttribute('aria-valuenow'), min: e.getAttribute('aria-valuemin'), max: e.getAttribute('aria-valuemax'),
      tab: e.tabIndex, across: e.getBoundingClientRect().width > e.getBoundingClientRect().height }; });`);
  for (const bar of bars) {
    const what = `divider ${bar.i} ${JSON.stringify(bar)}`;
    if (bar.role !== 'separator' || !bar.name || bar.tab !== 0 || bar.min !== '0' || bar.max !== '100' || !/^\d+$/.test(bar.now ?? '')) {
      faults.push(`${what}: not a named, focusable separator with its values`);
      continue;
    }
    if (bar.orientation !== (bar.across ? 'horizontal' : 'vertical')) faults.push(`${what}: wrong orientation`);
    const where = `const e = document.querySelector('[data-fit-bar="' + arguments[0] + '"]'); const r = e.getBoundingClientRect();
      return { at: Math.round(arguments[1] ? r.top : r.left), now: e.getAttribute('aria-valuenow'), focused: document.activeElement === e,
        ring: getComputedStyle(e).outlineStyle };`;
    const before = await session.exec(where, bar.i, bar.across);
    const el = await session.find(`[data-fit-bar="${bar.i}"]`);
    await session.sendKeys(el, bar.across ? '\uE013' : '\uE012');
    await sleep(400);
    const after = await session.exec(where, bar.i, bar.across);
    if (!after.focused || after.ring === 'none') faults.push(`${what}: focused ${after.focused}, outline ${after.ring}`);
    if (!(after.at < before.at - 5) || after.now === before.now) faults.push(`${what}: an arrow key took it from ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
    await session.sendKeys(el, bar.across ? '\uE015' : '\uE014');
    await sleep(400);
    // The other way (a pane at its least size may have let the first key move it less than a step).
    const back = await session.exec(where, bar.i, bar.across);
    if (!(back.at > after.at + 5)) faults.push(`${what}: the opposite key took it from ${after.at} to ${back.at}`);
  }
  return faults;
}

const presets = [
  { id: 'agentSolo', count: 1 },
  { id: 'agentDev', count: 2 },
  { id: 'fullStack', count: 3 },
  { id: 'analysis', count: 2 },
  { id: 'v4Tessellane', count: 1 },
];
const windowSizes = [
  { width: 1400, height: 900 },
  { width: 960, height: 700 },
  { width: 960, height: 600 },
];

// The deck's own rows above and below the stage (header, notices, status bar, comfort prompt,
// footer, with their gaps), against the window's height.
const pageRows = (session) =>
  session.exec(`const main = document.querySelector('.workspace-main').getBoundingClientRect();
    const stage = document.querySelector('.workspace-stage').getBoundingClientRect();
    return { rows: Math.round(main.height - stage.height), window: innerHeight };`);

// What a pane's rows and the page's rows owe the window: the page's rows a quarter of its height at
// most; in the least window, every pane with a grid 10 rows or more.
async function roomFaults(session, label, seen, { least }) {
  const faults = [];
  const rows = await pageRows(session);
  if (rows.rows > rows.window / 4) faults.push(`${label}: the page's own rows take ${rows.rows} px of a ${rows.window} px window`);
  if (least) {
    for (const p of seen.panes) if (!p.gated && p.rows < 10) faults.push(`${label}: ${p.role} keeps ${p.rows} rows`);
  }
  return faults;
}

const presetCases = presets.flatMap((preset) =>
  preset.id === 'v4Tessellane' ? [{ preset, signedIn: false }] : [{ preset, signedIn: false }, { preset, signedIn: true }],
);

export const tests = [
  ...presetCases.map(({ preset, signedIn }) => ({
    name: `deck fit: ${preset.id}${preset.id === 'v4Tessellane' ? '' : signedIn ? ', signed in,' : ', signed out,'} at 1400×900, 960×700 and 960×600 shows every pane's whole grid; folding widens the panes; the window's own folds are not kept; dividers move as dragged`,
    noSession: true,
    async run({ sandbox }) {
      // A folder deep enough that its path is wider than the deck's header at any size.
      const dir = project(sandbox, path.join('projects-of-a-user-whose-folders-have-long-descriptive-names', preset.id));
      const app = await start(sandbox, dir, windowSizes[0], { signedIn });
      const { session } = app;
      const v4 = preset.id === 'v4Tessellane';
      // The V4 pane starts no session until a task is pending; every other pane runs a shell.
      const sessions = (pane) => !(v4 && pane.role === 'mainAgent');
      const faults = [];
      try {
        await openDeck(session);
        const panes = await createDeckWorkspace(session, preset.id, preset.count);
        const gatedWanted = !v4 && !signedIn ? 1 : 0;
        await session.waitFor(`return document.querySelectorAll('.xterm-pane--gated').length === arguments[0]`, 10000, gatedWanted);
        for (const pane of panes) {
          if (pane.role === 'mainAgent' && !signedIn) continue;
          if (!sessions(pane)) await waitPaneScreen(session, pane.id, (t) => /V4 task input is ready/.test(t), 'the V4 notice');
          else await waitPaneScreen(session, pane.id, (t) => /[$#] *$/m.test(t), 'a prompt');
        }
        const shot = (size) => saveScreenshot(session, `deck-fit-${preset.id}${v4 ? '' : signedIn ? '-signed-in' : '-signed-out'}-${size.width}x${size.height}`);

        for (const size of windowSizes) {
          const label = `${size.width}×${size.height}`;
          await session.cmd('POST', '/window/rect', size);
          const now = await checkAllPanes(session, label, { sessions });
          faults.push(...now.faults.map((f) => `${label}: ${f}`));
          // Below the panes, the comfort prompt and the footer stay inside the window too.
          const cut = await session.exec(`return ['.comfort-prompt', '.workspace-footer'].map((s) => {
            const e = document.querySelector(s);
            if (!e) return s + ' missing';
            const r = e.getBoundingClientRect();
            return r.bottom > innerHeight + 0.5 ? s + ' ends ' + Math.round(r.bottom - innerHeight) + ' px below the window' : null;
          }).filter(Boolean)`);
          faults.push(...cut.map((c) => `${label}: ${c}`));
          // Every link and button of the page lies inside the window, where a click or the focus can reach it.
          const outside = await session.exec(`return [...document.querySelectorAll('.workspace-main a, .workspace-main button')]
            .filter((e) => e.offsetParent !== null && !e.closest('.deck-stage__grid'))
            .map((e) => [e.textContent.trim().slice(0, 40) || e.getAttribute('aria-label'), e.getBoundingClientRect()])
            .filter(([, r]) => r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
            .map(([name, r]) => name + ' ends at ' + Math.round(r.right) + ',' + Math.round(r.bottom))`);
          faults.push(...outside.map((o) => `${label}: ${o}, outside the ${size.width}×${size.height} window`));
          if (now.folds.stored.includes('1')) faults.push(`${label}: a fold kept as the user's: ${JSON.stringify(now.folds)}`);
          const least = size.height === 600;
          faults.push(...(await roomFaults(session, label, now.seen, { least })));
          // The rail shows whole, its version line included, without scrolling.
          const rail = await session.exec(`const r = document.querySelector('.eco-rail'); const v = r.querySelector('.eco-rail-bottom small');
            return { scrolls: r.scrollHeight > r.clientHeight + 1, version: Math.round(v.getBoundingClientRect().bottom), window: innerHeight };`);
          if (rail.scrolls || rail.version > rail.window) faults.push(`${label}: the rail ${JSON.stringify(rail)}`);

          // Full Stack's shells do not fit beside the open tools in a small window: the deck folds them.
          if (preset.id === 'fullStack' && !signedIn && size.width === 960 && now.folds.tools !== 'false') {
            faults.push(`${label}: the tools stayed open: ${JSON.stringify(now.folds)}`);
          }
          await sleep(500);
          await shot(size);
          if (least) {
            // The user folds the sidebar (where the window has not), opens the tools and folds them
            // again: none of it takes rows from the panes. Open tools may cover the whole stage (the
            // panes run on behind them). Then both as they were.
            const expandedNow = (name) => session.exec(`return document.querySelector('button[aria-label="' + arguments[0] + '"]')?.getAttribute('aria-expanded') ?? null;`, name);
            const sidebarOpen = (await expandedNow('Workspace sidebar')) === 'true';
            const hasTools = (await expandedNow('Tools column')) !== null;
            const presses = [...(sidebarOpen ? ['Workspace sidebar'] : []), ...(hasTools ? ['Tools column', 'Tools column'] : [])];
            for (const [k, name] of presses.entries()) {
              const step = `${label}, ${name} pressed${k > 0 && name === presses[k - 1] ? ' again' : ''}`;
              await toggle(session, name);
              if (await session.exec(`return document.querySelector('.deck-stage__grid').hidden`)) {
                await sleep(600);
                const tools = await session.exec(`const t = document.querySelector('.deck-stage__tools').getBoundingClientRect();
                  const s = document.querySelector('.workspace-stage').getBoundingClientRect();
                  return { tools: Math.round(t.height), stage: Math.round(s.height) };`);
                if (tools.tools < tools.stage - 2) faults.push(`${step}: the panes hidden, the tools ${tools.tools} px of a ${tools.stage} px stage`);
                continue;
              }
              const then = await checkAllPanes(session, step, { sessions: () => false });
              faults.push(...then.faults.map((f) => `${step}: ${f}`));
              faults.push(...(await roomFaults(session, step, then.seen, { least })));
            }
            // What the user folded here is undone by pressing it once more (the window's own fold
            // may stay).
            for (const [name, key] of [['Workspace sidebar', 'drelvaunt-deck-sidebar-collapsed'], ['Tools column', 'drelvaunt-deck-tools-collapsed']]) {
              if ((await session.exec('return sessionStorage.getItem(arguments[0])', key)) !== '1') continue;
              await session.click(await session.find(`button[aria-label="${name}"]`));
              await session.waitFor(`return sessionStorage.getItem(arguments[0]) !== '1'`, 5000, key);
            }
            await sleep(1200);
          }
          if (size.width !== 1400) continue;

          // Folding the sidebar gives every pane with a grid more columns, each grid still whole.
          const widths = () => panesNow(session).then((n) => n.panes.filter((p) => !p.gated).map((p) => p.cols));
          const before = await widths();
          await toggle(session, 'Workspace sidebar');
          const folded = await checkAllPanes(session, `${label}, sidebar folded`, { sessions: () => false });
          faults.push(...folded.faults.map((f) => `${label}, sidebar folded: ${f}`));
          const after = await widths();
          if (!after.every((c, i) => c > before[i])) faults.push(`${label}: folding the sidebar took the panes from ${before} to ${after} columns`);
          await toggle(session, 'Workspace sidebar');
          await sleep(1200);

          // Each divider between stacked panes follows an 80 px drag (upwards, where the panes above have room).
          const columns = new Map();
          for (const p of (await panesNow(session)).panes.filter((p) => !p.gated)) columns.set(Math.round(p.left), (columns.get(Math.round(p.left)) ?? 0) + 1);
          const dividers = [...columns.values()].reduce((n, c) => n + c - 1, 0);
          for (let index = 0; index < dividers; index++) {
            const moved = await dragDivider(session, index, -80);
            console.log(`     divider ${index} moved ${Math.round(moved)} px for a drag of -80`);
            if (Math.abs(moved + 80) > 6) faults.push(`${label}: divider ${index} moved ${Math.round(moved)} px for a drag of -80 px`);
          }
          // Every divider between panes is a separator the keyboard reaches and moves.
          faults.push(...(await dividerKeyFaults(session)).map((f) => `${label}: ${f}`));
        }

        // Back in a large window the folds the deck made by itself open again.
        await session.cmd('POST', '/window/rect', windowSizes[0]);
        await sleep(1500);
        const back = await foldState(session);
        if (back.sidebar !== 'true' || (back.tools !== null && back.tools !== 'true')) faults.push(`back at 1400×900 the folds stayed: ${JSON.stringify(back)}`);
        assertEqual(faults, [], 'what the panes show');
      } finally {
        await app.close();
      }
    },
  })),

  ...fullStackCases.map(({ width, height, fold, minCols, label }) => ({
    name: `deck fit: a Full Stack workspace ${label} gives each shell pane the grid its box shows, prompt within 1.5 s`,
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'stack');
      const app = await start(sandbox, dir, { width, height });
      const { session } = app;
      try {
        await openDeck(session);
        if (fold) await toggle(session, 'Sign-in details');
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
        if (fold) await sleep(1000);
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
        await session.waitFor(`return window.__qdPaneScreens.get(arguments[0]).cols > arguments[1]`, 5000, git.id, stacked);
        // The shell goes on in the same session, resized to its new box.
        const moved = await sttySize(session, git.id);
        assertEqual({ rows: moved.rows, cols: moved.cols }, moved.emulator, 'the session follows the new box');
        assert(moved.cols > stacked && moved.cols >= 40, `columns with the sidebar and tools folded: ${moved.cols} (before: ${stacked})`);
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

// Records every change of size of the panes' emulators from now on: each one the pane passes on to
// its session (pty_resize). The page's bridge is frozen, so the calls themselves cannot be watched.
const watchResizes = (session) =>
  session.exec(`window.__fitResizes = [];
    for (const [id, term] of window.__qdPaneScreens) term.onResize((size) => window.__fitResizes.push({ id, ...size }));
    return window.__qdPaneScreens.size;`);

// Right-clicks the middle of a pane's box, as a mouse does.
async function rightClick(session, paneId) {
  const at = await session.exec(`const r = document.querySelector('[data-pane-id="' + arguments[0] + '"] .xterm-pane__box').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`, paneId);
  await session.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
    { type: 'pointerMove', duration: 0, x: at.x, y: at.y, origin: 'viewport' },
    { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }] }] });
  await session.cmd('DELETE', '/actions');
  return session.waitFor(`const m = document.querySelector('[role="menu"][aria-label="Terminal"]');
    return m ? [...m.querySelectorAll('[role="menuitem"]')].map((b) => ({ label: b.textContent, enabled: !b.disabled })) : null;`, 5000);
}

const pressMenu = async (session, label) => {
  await session.click(await session.findXPath(`//div[@role="menu"]//button[normalize-space()="${label}"]`));
  await session.waitFor(`return !document.querySelector('[role="menu"][aria-label="Terminal"]')`, 5000);
};

tests.push(
  {
    name: "deck fit: a pane's right-click menu offers Copy (with a selection), Paste and Select All, and they act on the terminal",
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'menu');
      const app = await start(sandbox, dir, { width: 1400, height: 900 });
      const { session } = app;
      try {
        await openDeck(session);
        const panes = await createDeckWorkspace(session, 'fullStack', 3);
        const git = panes.find((p) => p.role === 'git');
        await waitPaneScreen(session, git.id, (t) => /[$#] *$/m.test(t), 'a prompt');
        // Whether the web view's own menu was let through: a context-menu event nobody prevented.
        await session.exec(`window.__fitMenus = []; window.addEventListener('contextmenu', (e) => setTimeout(() => window.__fitMenus.push(e.defaultPrevented)), true);`);
        const marker = `menu-${Date.now() % 100000}`;
        await typeInPane(session, git.id, `printf '%s\\n' ${marker}\uE007`);
        await waitPaneScreen(session, git.id, (t) => new RegExp(`^${marker}$`, 'm').test(t), 'the printed marker');

        // Nothing selected: Copy greyed; nothing that edits the output.
        assertEqual(await rightClick(session, git.id), [
          { label: 'Copy', enabled: false }, { label: 'Paste', enabled: true }, { label: 'Select All', enabled: true },
        ], 'the menu with no selection');
        await saveScreenshot(session, 'deck-fit-pane-menu-open');
        assertEqual(await session.exec(`return document.activeElement.closest('[role="menu"]') !== null`), true, 'the focus in the menu');
        await session.sendKeys(await session.find('[role="menu"] button:not(:disabled)'), '\uE00C');
        await session.waitFor(`return !document.querySelector('[role="menu"][aria-label="Terminal"]')`, 5000);
        assertEqual(await session.exec(`return document.activeElement.classList.contains('xterm-helper-textarea')`), true, 'Escape gives the terminal the focus back');

        // Select All selects the terminal's text.
        await rightClick(session, git.id);
        await pressMenu(session, 'Select All');
        assert(await session.exec(`const t = window.__qdPaneScreens.get(arguments[0]); return t.hasSelection() && t.getSelection().includes(arguments[1]);`, git.id, marker),
          'Select All selected the terminal, marker and all');

        // The marker's line selected: Copy, then Paste after a typed command.
        await session.exec(`const t = window.__qdPaneScreens.get(arguments[0]); const b = t.buffer.active;
          for (let y = b.length - 1; y >= 0; y--) if (b.getLine(y)?.translateToString(true) === arguments[1]) { t.select(0, y, arguments[1].length); return; }`, git.id, marker);
        assertEqual((await rightClick(session, git.id))[0], { label: 'Copy', enabled: true }, 'Copy with a selection');
        await pressMenu(session, 'Copy');
        await typeInPane(session, git.id, 'echo got-');
        await rightClick(session, git.id);
        await pressMenu(session, 'Paste');
        await sleep(300);
        await typeInPane(session, git.id, '\uE007');
        await waitPaneScreen(session, git.id, (t) => new RegExp(`^got-${marker}$`, 'm').test(t), 'the pasted selection run');
        assertEqual(await session.exec('return window.__fitMenus.every(Boolean) && window.__fitMenus.length >= 4'), true, "every right-click kept the web view's own menu away");
        await saveScreenshot(session, 'deck-fit-pane-menu');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck fit: focus moving into and out of the Main Agent pane at 1024×600 sends its session no new size; the header keeps its height',
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'focus');
      const app = await start(sandbox, dir, { width: 1024, height: 600 }, { signedIn: true });
      const { session } = app;
      try {
        await openDeck(session);
        const panes = await createDeckWorkspace(session, 'agentDev', 2);
        for (const p of panes) await waitPaneScreen(session, p.id, (t) => /[$#] *$/m.test(t), 'a prompt');
        const main = panes.find((p) => p.role === 'mainAgent');
        const dev = panes.find((p) => p.role === 'dev');
        await sleep(1500);
        assertEqual(await watchResizes(session), 2, 'the emulators watched');
        const look = () => session.exec(`return [...document.querySelectorAll('.xterm-pane')].map((p) => ({
          role: p.dataset.role, header: p.querySelector('.xterm-pane__header').getBoundingClientRect().height,
          rows: window.__qdPaneScreens.get(p.dataset.paneId).rows }));`);
        const before = await look();
        const seen = [];
        for (const [target, what] of [[main.id, 'into the Main Agent'], [dev.id, 'into Dev'], [main.id, 'back'], [null, 'out to the prompt']]) {
          await session.exec(`const id = arguments[0];
            (id ? document.querySelector('[data-pane-id="' + id + '"] .xterm-helper-textarea') : document.querySelector('.comfort-prompt textarea, .workspace-sidebar button')).focus();`, target);
          await sleep(1200);
          seen.push({ what, panes: await look() });
        }
        const resizes = await session.exec('return window.__fitResizes');
        assertEqual({ resizes, panes: seen.map((s) => s.panes) }, { resizes: [], panes: seen.map(() => before) }, 'what focus changes did');
      } finally {
        await app.close();
      }
    },
  },
);
