// What the suites do to the app's pages over and over: seed a stored project, open the shell and
// the Settings dialog, click and fill React-controlled controls, read text, and take screenshots
// of the main window from the X server.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, sleep } from './harness.mjs';

// A project the app opens at start: the folder `dir` (with `files`, relative path to text), one
// workspace for it in workspaces.json and settings.json naming it as the last one used. The
// settings start from the ones most suites want; a key given as undefined is left out of the file.
export function writeProject(sandbox, dir, { id, preset = 'agentSolo', panes, files = {}, settings = {} }) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), text);
  }
  fs.mkdirSync(sandbox.dataDir, { recursive: true });
  const ws = {
    id,
    name: path.basename(dir),
    rootPath: dir,
    ...(preset ? { preset } : {}),
    layout: {
      direction: 'horizontal',
      panes: panes ?? [{ id: 'p1', role: 'shell', title: 'Shell', cwd: dir, isMain: false, sizeWeight: 1 }],
    },
    quelmaris: { debugMode: false, autoApprove: false, autoSave: true },
    updatedAt: '0',
  };
  fs.writeFileSync(path.join(sandbox.dataDir, 'workspaces.json'), JSON.stringify([ws], null, 2));
  fs.writeFileSync(path.join(sandbox.dataDir, 'settings.json'), JSON.stringify({
    theme: 'quelmaris-dark', showReportPanel: true, lastWorkspaceId: ws.id, toolsTab: 'report',
    comfortPromptEnabled: true, orvikAutoRoute: true, ...settings,
  }));
  return dir;
}

// Waits for the shell to render, then gives the window the size the screenshots are made at.
export async function showShell(session, { width = 1400, height = 900 } = {}) {
  await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
  await session.cmd('POST', '/window/rect', { width, height });
}

// The rail's button whose text holds `label`, as a user presses it.
export async function clickRail(session, label) {
  await session.click(await session.findXPath(`//nav[@aria-label='Application']//button[contains(normalize-space(.),'${label}')]`));
}

// Opens the Settings dialog the way a user does: the rail's Settings page, then the card whose
// button holds `card`.
export async function openSettings(session, card) {
  await session.click(await session.findXPath("//div[contains(@class,'eco-rail-bottom')]//button[contains(normalize-space(.),'Settings')]"));
  await session.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent.includes(arguments[0]))`, 10000, card);
  await session.click(await session.findXPath(`//button[contains(normalize-space(.),'${card}')]`));
  await session.waitFor(`return !!document.querySelector('dialog.settings-dialog[open]')`);
}

// Clicks the first enabled element of `selector` whose trimmed text is `text`, once there is one:
// a section drawn by a part that loads when first shown comes a moment after the click that showed
// it.
export async function clickText(session, selector, text, timeoutMs = 10000) {
  const ok = await session
    .waitFor(
      `const [sel, text] = arguments;
     const el = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text && !e.disabled);
     if (!el) return false;
     el.click();
     return true;`,
      timeoutMs,
      selector,
      text,
    )
    .catch(() => false);
  assert(ok, `a clickable ${selector} reading "${text}"`);
}

// Sets a React-controlled field, text area or choice the way typing or choosing would: the
// element's own value setter, then the event React listens to.
export async function setValue(session, selector, value) {
  const ok = await session.exec(
    `const [sel, value] = arguments;
     const el = document.querySelector(sel);
     if (!el) return false;
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype
       : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
     return true;`,
    selector,
    value,
  );
  assert(ok, `the field ${selector}`);
}

// A command's reply as the page holds it, written back to text there: WebDriver's own answer does
// not keep the order of an object's keys.
export function invokeText(session, cmd, args) {
  return session.execAsync(
    `const [cmd, args, done] = arguments;
     window.__QD__.invoke(cmd, args).then((v) => done({ ok: true, text: JSON.stringify(v) }), (e) => done({ ok: false, error: e }));`,
    cmd,
    args,
  );
}

// A script answering the text of the first element of `css`, or null without one.
export const textOf = (css) => `const e = document.querySelector(${JSON.stringify(css)}); return e ? e.textContent : null;`;

// What the X server shows of the main window, as a person would see it (the WebDriver screenshot
// hangs while a modal dialog is open), saved as screenshots/<name>.png beside the binary under
// test. images: wait for the page's images to finish loading first.
export async function saveScreenshot(session, name, { images = true } = {}) {
  if (images) await session.waitFor('return [...document.images].every((i) => i.complete)', 5000);
  await sleep(300);
  const dir = path.join(path.dirname(appBinary), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quelmaris Drelvaunt$'], { encoding: 'utf8' });
  const win = found.stdout.trim().split('\n')[0];
  assert(win, 'main window on screen');
  const shot = spawnSync('import', ['-window', win, path.join(dir, `${name}.png`)]);
  assertEqual(shot.status, 0, `screenshot ${name}`);
}

// A screenshot <name>-<width> at each width; then, given restoreWidth, the window goes back to it.
export async function shotsAtWidths(session, name, widths = [1400, 960], restoreWidth = null) {
  for (const width of widths) {
    await session.cmd('POST', '/window/rect', { width, height: 900 });
    await sleep(400);
    await saveScreenshot(session, `${name}-${width}`);
  }
  if (restoreWidth === null) return;
  await session.cmd('POST', '/window/rect', { width: restoreWidth, height: 900 });
  await sleep(200);
}

// ---- The project deck ----

// Opens "Projects & agents" from the rail and waits for the deck's sidebar.
export async function openDeck(session) {
  await session.waitFor(
    `const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Projects & agents'));
     if (b) b.click();
     return !!b;`,
    15000,
  );
  await session.waitFor('return !!document.querySelector(".workspace-sidebar")', 10000);
}

// Creates a workspace of `preset` from the sidebar, its folder chosen through Browse (the test's
// dialog answers give it); answers the panes once all `count` of them are there.
export async function createDeckWorkspace(session, preset, count) {
  const newSection = `[...document.querySelectorAll('.workspace-sidebar .sidebar__section')].find((s) => s.querySelector('h3').textContent === 'New workspace')`;
  await setValue(session, '.workspace-sidebar select', preset);
  await session.exec(`${newSection}.querySelectorAll('button').forEach((b) => { if (b.textContent === 'Browse') b.click(); });`);
  await session.waitFor(`return ${newSection}.querySelectorAll('input')[1].value !== ''`, 5000);
  await clickText(session, '.workspace-sidebar button', 'Create workspace');
  await session.waitFor(`return document.querySelectorAll('.xterm-pane').length === ${count}`, 10000);
  return deckPanes(session);
}

export const deckPanes = (session) =>
  session.exec(`return [...document.querySelectorAll('.xterm-pane')].map((p) => ({ id: p.dataset.paneId, role: p.dataset.role, text: p.textContent }));`);

// What a pane's emulator holds (the test build lists the emulators in __qdPaneScreens, since the
// WebGL renderer draws no rows into the page): its lines, a wrapped row joined to the one above
// (so a long path is one line, however narrow the pane and however long the checkout's folder
// name), and its size.
export const paneScreen = (session, paneId) =>
  session.exec(
    `const term = window.__qdPaneScreens && window.__qdPaneScreens.get(arguments[0]);
     if (!term) return null;
     const b = term.buffer.active;
     const lines = [];
     for (let i = 0; i < b.length; i++) {
       const line = b.getLine(i);
       if (line.isWrapped && lines.length) lines[lines.length - 1] += line.translateToString(true);
       else lines.push(line.translateToString(true));
     }
     return { lines, cols: term.cols, rows: term.rows };`,
    paneId,
  );

export async function waitPaneScreen(session, paneId, test, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    last = await paneScreen(session, paneId);
    if (last && test(last.lines.join('\n'), last)) return last;
    await sleep(150);
  }
  throw new Error(`timed out waiting for ${what} in pane ${paneId}: ${JSON.stringify(last && last.lines.filter(Boolean).slice(-12))}`);
}

// Types into a pane's emulator as a user does.
export async function typeInPane(session, paneId, text) {
  const el = await session.find(`[data-pane-id="${paneId}"] .xterm-helper-textarea`);
  await session.sendKeys(el, text);
}
