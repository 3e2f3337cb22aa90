// Work in a terminal is not ended without a word: a switch of projects and the window's close
// request restart or end every pane, so while a program other than a pane's shell runs in one (an
// editor with an unsaved line, the dev server) the app asks first, and Cancel keeps it all.
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, screenshot, sleep, startWindowManager, until, xdotool } from '../harness.mjs';
import { clickRail, clickText, saveScreenshot, showShell, typeInPane, waitPaneScreen } from '../pages.mjs';

const UNSAVED = 'a line nobody saved';

// Processes of the app's terminals whose command line is exactly argv.
function processesOf(home, argv) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
      if (env.includes(`HOME=${home}\0`) && cmdline.join('\0') === argv.join('\0')) found.push(Number(pid));
    } catch {}
  }
  return found;
}

// Two stored projects: a Full Stack one (agent, dev server, git shell) with a dev script that
// runs until it is ended, and a plain one with a single shell.
function writeProjects(sandbox) {
  const full = path.join(sandbox.root, 'full-stack');
  const plain = path.join(sandbox.root, 'plain');
  fs.mkdirSync(full, { recursive: true });
  fs.mkdirSync(plain, { recursive: true });
  fs.writeFileSync(path.join(full, 'README.md'), 'saved text\n');
  fs.writeFileSync(path.join(full, 'package.json'), JSON.stringify({ name: 'full', scripts: { dev: 'sleep 600' } }));
  const pane = (id, role, title, cwd, startupCommand, isMain, sizeWeight) => ({ id, role, title, cwd, startupCommand, isMain, sizeWeight });
  const ws = (id, name, rootPath, preset, panes) => ({
    id, name, rootPath, preset, layout: { direction: 'horizontal', panes },
    quelmaris: { debugMode: false, autoApprove: false, autoSave: true }, updatedAt: '0',
  });
  const workspaces = [
    ws('0c8e7a52-54f1-4c39-9d0e-5a1f7f0e2a01', 'full-stack', full, 'fullStack', [
      pane('agent', 'mainAgent', 'V3 Main Agent', full, 'quelmaris agent', true, 0.5),
      pane('dev', 'dev', 'Dev Server', full, 'npm run dev', false, 0.25),
      pane('git', 'git', 'Git / Shell', full, null, false, 0.25),
    ]),
    ws('6d2b9c1e-8f3a-4b7d-a1e2-3c4d5e6f7a82', 'plain', plain, 'agentSolo', [pane('only', 'shell', 'Shell', plain, null, false, 1)]),
  ];
  fs.mkdirSync(sandbox.dataDir, { recursive: true });
  fs.writeFileSync(path.join(sandbox.dataDir, 'workspaces.json'), JSON.stringify(workspaces, null, 2));
  fs.writeFileSync(path.join(sandbox.dataDir, 'settings.json'), JSON.stringify({
    theme: 'quelmaris-dark', showReportPanel: false, lastWorkspaceId: workspaces[0].id, toolsTab: 'report', comfortPromptEnabled: false,
  }));
  return { full, plain };
}

async function openDeck(sandbox, exitFile) {
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, exitFile);
  await showShell(app.session);
  await clickRail(app.session, 'Projects & agents');
  await app.session.waitFor('return !!document.querySelector(".workspace-sidebar")', 10000);
  return app;
}

// vim in the git pane with a line typed and not saved, the dev server running in its pane.
async function startWork(session, home, full) {
  await until('npm running the dev script', () => processesOf(home, ['sleep', '600']).length === 1, 30000);
  await waitPaneScreen(session, 'git', (text) => text.includes('$') || text.includes('#'), 'the shell prompt');
  await typeInPane(session, 'git', 'vim -N -u NONE README.md\uE007');
  await waitPaneScreen(session, 'git', (text) => text.includes('saved text'), 'vim showing the file');
  await typeInPane(session, 'git', `O${UNSAVED}\uE00C`);
  await waitPaneScreen(session, 'git', (text) => text.includes(UNSAVED), 'the unsaved line in vim');
  const vim = processesOf(home, ['vim', '-N', '-u', 'NONE', 'README.md']);
  assertEqual(vim.length, 1, 'one vim');
  assertEqual(fs.readFileSync(path.join(full, 'README.md'), 'utf8'), 'saved text\n', 'the file before');
  return vim[0];
}

const activeName = (session) =>
  session.exec(`const b = document.querySelector('.sidebar__workspace[aria-current="true"] strong'); return b ? b.textContent : null;`);

const openQuestion = (session) =>
  session.exec(`const d = document.querySelector('dialog.confirm-dialog[open]');
    if (!d) return null;
    const byId = (id) => { const e = id && document.getElementById(id); return e ? e.textContent : null; };
    return { title: byId(d.getAttribute('aria-labelledby')), text: byId(d.getAttribute('aria-describedby')),
             focused: document.activeElement && d.contains(document.activeElement) ? document.activeElement.textContent : null,
             buttons: [...d.querySelectorAll('button')].map((b) => b.textContent) };`);

async function clickWorkspace(session, name) {
  await session.exec(
    `const b = [...document.querySelectorAll('.sidebar__workspace')].find((e) => e.querySelector('strong').textContent === arguments[0]); b.click();`,
    name,
  );
}

const mainTitle = 'Quelmaris Drelvaunt';
const quitTitle = 'Quit Quelmaris Drelvaunt?';
const windowOf = (title) => xdotool('search', '--onlyvisible', '--name', `^${title.replace(/[?]/g, '\\?')}$`)?.split('\n')[0] || null;

async function closeRequest() {
  const main = windowOf(mainTitle);
  assert(main, 'the main window on screen');
  xdotool('windowactivate', '--sync', main);
  await until('the main window to have the focus', () => xdotool('getactivewindow', 'getwindowname') === mainTitle);
  // The window manager turns Alt+F4 into the window's close request.
  xdotool('key', 'alt+F4');
}

export const tests = [
  {
    name: 'deck-unsaved: a switch names vim and the dev server and asks; Escape and Cancel keep the unsaved line, confirmed the panes restart; only shells, nothing is asked',
    noSession: true,
    async run({ sandbox }) {
      const { full } = writeProjects(sandbox);
      const app = await openDeck(sandbox);
      const { session } = app;
      try {
        const vim = await startWork(session, sandbox.home, full);
        const expected = {
          title: 'End running programs?',
          text: 'Running: npm in Dev Server, vim in Git / Shell. Switching to “plain” restarts every terminal and ends them; anything not saved in them is lost.',
          focused: 'Cancel',
          buttons: ['Cancel', 'Switch and end programs'],
        };
        for (const how of ['Escape', 'Cancel']) {
          await clickWorkspace(session, 'plain');
          assertEqual(await until('the question', () => openQuestion(session)), expected, `the question (${how})`);
          if (how === 'Escape') {
            await saveScreenshot(session, 'deck-unsaved-switch-1400');
            await session.cmd('POST', '/window/rect', { width: 960, height: 600 });
            await sleep(400);
            await saveScreenshot(session, 'deck-unsaved-switch-960');
            await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
            // Tab goes round the dialog's two buttons and stays in it.
            await session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'k', actions: [
              { type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' },
              { type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' },
              { type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' },
            ] }] });
            assertEqual((await openQuestion(session)).focused, 'Switch and end programs', 'Tab stays in the dialog');
            await session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'k', actions: [
              { type: 'keyDown', value: '\uE00C' }, { type: 'keyUp', value: '\uE00C' },
            ] }] });
          } else {
            await clickText(session, 'dialog.confirm-dialog button', 'Cancel');
          }
          await until(`the question gone after ${how}`, async () => (await openQuestion(session)) === null, 5000);
          await sleep(1000);
          assertEqual(await activeName(session), 'full-stack', `still the same project after ${how}`);
          assertEqual(processesOf(sandbox.home, ['vim', '-N', '-u', 'NONE', 'README.md']), [vim], `vim still running after ${how}`);
          await waitPaneScreen(session, 'git', (text) => text.includes(UNSAVED), `the unsaved line after ${how}`, 3000);
          assertEqual(processesOf(sandbox.home, ['sleep', '600']).length, 1, `the dev server still running after ${how}`);
        }
        // The pane still takes typing: the line goes on.
        await typeInPane(session, 'git', 'A and more\uE00C');
        await waitPaneScreen(session, 'git', (text) => text.includes(`${UNSAVED} and more`), 'typing after Cancel');

        await clickWorkspace(session, 'plain');
        await until('the question again', () => openQuestion(session));
        await clickText(session, 'dialog.confirm-dialog button', 'Switch and end programs');
        await until('the plain project', async () => (await activeName(session)) === 'plain', 10000);
        await until('vim ended', () => processesOf(sandbox.home, ['vim', '-N', '-u', 'NONE', 'README.md']).length === 0, 10000);
        await until('the dev server ended', () => processesOf(sandbox.home, ['sleep', '600']).length === 0, 10000);
        assertEqual(fs.readFileSync(path.join(full, 'README.md'), 'utf8'), 'saved text\n', 'the file after');

        // Only a shell runs: the switch goes ahead without a question.
        await waitPaneScreen(session, 'only', (text) => text.includes('$') || text.includes('#'), 'the plain shell');
        await clickWorkspace(session, 'full-stack');
        await until('back in the full-stack project', async () => (await activeName(session)) === 'full-stack', 5000);
        assertEqual(await openQuestion(session), null, 'no question with only shells');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck-unsaved: the window close request with vim and the dev server running asks natively; Escape keeps them, confirmed the app quits; only shells, it quits at once',
    noSession: true,
    async run({ sandbox }) {
      const { full } = writeProjects(sandbox);
      const wm = await startWindowManager();
      try {
        const exitFile = path.join(sandbox.root, 'exit-busy');
        const app = await openDeck(sandbox, exitFile);
        const { session } = app;
        try {
          const vim = await startWork(session, sandbox.home, full);
          await closeRequest();
          const question = await until('the quit question', () => windowOf(quitTitle), 10000);
          await sleep(500);
          screenshot(path.join(path.dirname(appBinary), 'screenshots', 'deck-unsaved-quit-question.png'));
          xdotool('windowactivate', '--sync', question);
          xdotool('key', 'Escape');
          await until('the question gone', () => windowOf(quitTitle) === null, 5000);
          await sleep(1000);
          assert(!fs.existsSync(exitFile), 'the app did not end');
          assertEqual(await session.invoke('platform'), { ok: true, value: 'linux' }, 'the app still answers');
          assertEqual(processesOf(sandbox.home, ['vim', '-N', '-u', 'NONE', 'README.md']), [vim], 'vim still running');
          await waitPaneScreen(session, 'git', (text) => text.includes(UNSAVED), 'the unsaved line after Escape', 3000);

          await closeRequest();
          const again = await until('the quit question again', () => windowOf(quitTitle), 10000);
          xdotool('windowactivate', '--sync', again);
          // The confirming button's mnemonic: Enter would take the default, Cancel.
          xdotool('key', 'alt+q');
          assertEqual((await until('the app to end', () => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim(), 15000)), '0',
            'exit status');
          await until('vim ended', () => processesOf(sandbox.home, ['vim', '-N', '-u', 'NONE', 'README.md']).length === 0, 10000);
          await until('the dev server ended', () => processesOf(sandbox.home, ['sleep', '600']).length === 0, 10000);
        } finally {
          await app.close();
        }

        // Only shells: nothing to lose, and the close goes ahead at once.
        const idleExit = path.join(sandbox.root, 'exit-idle');
        const settings = JSON.parse(fs.readFileSync(path.join(sandbox.dataDir, 'settings.json'), 'utf8'));
        const stored = JSON.parse(fs.readFileSync(path.join(sandbox.dataDir, 'workspaces.json'), 'utf8'));
        fs.writeFileSync(path.join(sandbox.dataDir, 'settings.json'), JSON.stringify({ ...settings, lastWorkspaceId: stored[1].id }));
        const idle = await openDeck(sandbox, idleExit);
        try {
          await waitPaneScreen(idle.session, 'only', (text) => text.includes('$') || text.includes('#'), 'the plain shell');
          await closeRequest();
          assertEqual((await until('the app to end at once', () => fs.existsSync(idleExit) && fs.readFileSync(idleExit, 'utf8').trim(), 10000)), '0',
            'exit status');
          assertEqual(windowOf(quitTitle), null, 'no question with only shells');
        } finally {
          await idle.close();
        }
      } finally {
        await wm.stop();
      }
    },
  },
];
