// The project deck in the real window: workspaces made from the sidebar, their terminal panes, a
// restart in another folder, deletion, a V4 brief and a flood of output. The panes draw with
// WebGL, so their screens are read from the emulators the test build lists in __qdPaneScreens.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { assert, assertEqual, launch, screenshot, sleep, testBuild } from '../harness.mjs';
import { crcWatch } from '../terminal-probes.mjs';
import { clickText, createDeckWorkspace, deckPanes, openDeck, paneScreen, setValue, typeInPane, waitPaneScreen } from '../pages.mjs';

const shotDir = path.join(testBuild, 'deck-page-shots');

function project(sandbox, name, devScript) {
  const dir = path.join(sandbox.root, name);
  fs.mkdirSync(dir, { recursive: true });
  const pkg = { name, version: '1.0.0', scripts: devScript ? { dev: devScript } : {} };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(pkg, null, 2));
  return dir;
}

// Dialog answers, one per line, in the order the dialogs open.
function answers(sandbox, lines) {
  const file = path.join(sandbox.root, 'dialog-answers.txt');
  fs.writeFileSync(file, lines.map((l) => `${l}\n`).join(''));
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = file;
  return file;
}

async function start(sandbox, { width = 1400, height = 900 } = {}) {
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
  await app.session.cmd('POST', '/window/rect', { width, height });
  return app;
}

function readWorkspaces(sandbox) {
  return JSON.parse(fs.readFileSync(path.join(sandbox.dataDir, 'workspaces.json'), 'utf8'));
}

// Runs a command of the test's in the pane's shell until its answer is on screen: keystrokes
// sent before the pane listens are lost, so they are sent again until the answer comes.
async function answered(session, paneId, command, answer, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const seen = await session.exec(`const [id, command, answer] = arguments;
      const b = window.__qdPaneScreens.get(id).buffer.active;
      const lines = [];
      for (let i = 0; i < b.length; i++) {
        const l = b.getLine(i);
        if (l.isWrapped && lines.length) lines[lines.length - 1] += l.translateToString(true);
        else lines.push(l.translateToString(true));
      }
      if (lines.some((l) => l.trim() === answer)) return true;
      window.__qdPaneScreens.get(id).input(command);
      return false;`, paneId, command, answer);
    if (seen) return;
    await sleep(1500);
  }
  throw new Error(`no answer ${answer} in pane ${paneId}`);
}

export const tests = [
  {
    name: 'deck page: a Full Stack workspace from the sidebar runs its dev and shell panes behind the agent sign-in',
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'rocket', 'echo dev-line-from-script');
      answers(sandbox, [dir]);
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        fs.mkdirSync(shotDir, { recursive: true });
        screenshot(path.join(shotDir, 'welcome-1400.png'));
        const panes = await createDeckWorkspace(session, 'fullStack', 3);
        const main = panes.find((p) => p.role === 'mainAgent');
        const dev = panes.find((p) => p.role === 'dev');
        const git = panes.find((p) => p.role === 'git');
        assert(main.text.includes('Sign in to Tarsk in Settings before starting this agent. Your project stays open.'), `the gated Main Agent: ${main.text}`);
        await waitPaneScreen(session, dev.id, (t) => /^dev-line-from-script$/m.test(t), 'the dev script line');
        await waitPaneScreen(session, git.id, (t) => /[$#] *$/m.test(t), 'a shell prompt');
        await typeInPane(session, git.id, 'echo hi\uE007');
        await waitPaneScreen(session, git.id, (t) => /^hi$/m.test(t), 'the echoed hi');
        screenshot(path.join(shotDir, 'deck-1400.png'));

        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await sleep(1200);
        screenshot(path.join(shotDir, 'deck-960.png'));
        const sizes = await Promise.all([dev.id, git.id].map(async (id) => ({ id, ...(await paneScreen(session, id)) })));
        const narrowest = sizes.sort((a, b) => a.cols - b.cols)[0];
        await typeInPane(session, narrowest.id, 'stty size\uE007');
        const shown = await waitPaneScreen(session, narrowest.id, (t) => /^\d+ \d+$/m.test(t), 'the stty size answer');
        const [rows, cols] = shown.lines.filter((l) => /^\d+ \d+$/.test(l)).at(-1).split(' ').map(Number);
        assert(rows >= 4 && cols >= 30, `stty size ${rows} ${cols} at 960 wide`);
        assertEqual([rows, cols], [shown.rows, shown.cols], 'the session size equals the emulator size');

        await typeInPane(session, git.id, 'exit 3\uE007');
        await waitPaneScreen(session, git.id, (t) => t.includes('[session ended]'), '[session ended]');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: a line the shell prints at start is on screen; Apply restarts in another folder; delete asks first',
    noSession: true,
    async run({ sandbox }) {
      const first = project(sandbox, 'first', null);
      const second = project(sandbox, 'second', null);
      const shell = path.join(sandbox.root, 'banner-shell.sh');
      fs.writeFileSync(shell, '#!/bin/sh\necho banner-before-bash\nexec /bin/bash -i\n', { mode: 0o755 });
      sandbox.env.SHELL = shell;
      answers(sandbox, [first, 'cancel', 'accept']);
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        const support = (await createDeckWorkspace(session, 'analysis', 2)).find((p) => p.role === 'shell');
        await waitPaneScreen(session, support.id, (t) => t.includes('banner-before-bash'), 'the shell banner');

        await setValue(session, '.workspace-sidebar .sidebar__path input', `  ${second}  `);
        await clickText(session, '.workspace-sidebar button', 'Apply & restart terminals');
        await session.waitFor(
          `return document.querySelector('.workspace-header p') && document.querySelector('.workspace-header p').textContent === arguments[0]`,
          10000,
          second,
        );
        const restarted = (await deckPanes(session)).find((p) => p.role === 'shell');
        await waitPaneScreen(session, restarted.id, (t) => /[$#] *$/m.test(t), 'a prompt after the restart');
        await typeInPane(session, restarted.id, 'pwd\uE007');
        await waitPaneScreen(session, restarted.id, (t) => t.split('\n').includes(second), 'the new folder from pwd');
        const stored = readWorkspaces(sandbox);
        const ws = (Array.isArray(stored) ? stored : stored.workspaces)[0];
        assertEqual(ws.rootPath, second, 'the stored root');
        assertEqual(ws.layout.panes.map((p) => p.cwd), [second, second], 'every pane folder');

        const remove = `document.querySelector('.sidebar__delete').click();`;
        await session.exec(remove);
        await sleep(800);
        assertEqual((await session.exec('return document.querySelectorAll(".sidebar__workspace").length')), 1, 'kept after cancel');
        await session.exec(remove);
        await session.waitFor('return document.querySelectorAll(".sidebar__workspace").length === 0', 5000);
        const after = readWorkspaces(sandbox);
        assertEqual((Array.isArray(after) ? after : after.workspaces).length, 0, 'no workspace stored');
        assert(fs.existsSync(path.join(second, 'package.json')) && fs.existsSync(path.join(first, 'package.json')), 'project files stay');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: a V4 brief restarts the Main Agent pane, which shows the readiness refusal',
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'vproj', null);
      answers(sandbox, [dir]);
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        await setValue(session, '.workspace-sidebar select', 'v4Tessellane');
        await session.waitFor('return document.querySelectorAll(".workspace-sidebar select").length === 2');
        const selects = await session.exec('return document.querySelectorAll(".workspace-sidebar select").length');
        assertEqual(selects, 2, 'the provider choice');
        await session.exec(`const s = document.querySelectorAll('.workspace-sidebar select')[1];
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'v3_local');
          s.dispatchEvent(new Event('change', { bubbles: true }));`);
        await session.waitFor('return document.body.textContent.includes("Private-network mode connects")');
        screenshot(path.join(shotDir, 'new-workspace-v4-hint-1400.png'));
        const [pane] = await createDeckWorkspace(session, 'v4Tessellane', 1);
        await waitPaneScreen(session, pane.id, (t) => t.includes('V4 task input is ready.'), 'the V4 input note');
        await setValue(session, '.comfort-prompt textarea', 'survey the project');
        await clickText(session, '.comfort-prompt button', 'Send to agent');
        const again = await session.waitFor(
          `const p = document.querySelector('.xterm-pane'); return p && p.dataset.paneId === arguments[0] && window.__qdPaneScreens.get(arguments[0]) ? arguments[0] : null;`,
          10000,
          pane.id,
        );
        await waitPaneScreen(session, again, (t) => t.includes('[terminal failed to start]'), 'the start-failure display');
        const screen = await paneScreen(session, again);
        const text = screen.lines.join('\n');
        assert(!text.includes('V4 task input is ready.'), 'a fresh emulator after the restart');
        const failure = screen.lines[screen.lines.findIndex((l) => l.includes('[terminal failed to start]')) + 1];
        assert(failure && failure.trim().length > 0, `the readiness message after the failure line: ${JSON.stringify(screen.lines.filter(Boolean))}`);
        console.log(`     V4 start failure shown: ${failure.trim()}`);
        await sleep(500);
        screenshot(path.join(shotDir, 'v4-failure-1400.png'));
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: a V4 task on a local runtime fills the sub-agent panel, the status bar and the report',
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'vrun', null);
      const runtime = path.join(sandbox.root, 'v4-runtime');
      fs.mkdirSync(runtime, { recursive: true });
      fs.writeFileSync(
        path.join(runtime, 'main_agent.py'),
        [
          'import json, sys',
          'def say(line): print(line, flush=True)',
          'def event(name, **members): say(json.dumps(dict(event=name, **members)))',
          'def deck(**members): say("@quelmaris-deck:" + json.dumps(members))',
          'say("runtime args: " + " ".join(sys.argv[1:]))',
          'deck(type="tool_start", tool="scan_repository", index=1)',
          'event("v4_runtime_start")',
          'event("sub_agent_spawn", agent_id="scout-frontend-agent", task="Read the user interface")',
          'event("sub_agent_output", agent_id="scout-frontend-agent", payload={"output": "found 3 views"})',
          'event("sub_agent_spawn", agent_id="builder", task="Write the change")',
          'event("sub_agent_finish", agent_id="builder", payload={"output": "patch ready"})',
          'event("sub_agent_error", agent_id="tester", task="Run the tests", payload={"output": "1 test failed"})',
          'event("sub_agent_timeout", agent_id="linter", task="Lint")',
          'deck(type="tool_end", success=True)',
          'deck(type="report_ready", markdown="# V4 review\\n\\n## Findings\\n- three views\\n## Next steps\\n- fix the test")',
          'deck(type="run_summary", title="V4 review", sections=["Findings", "Next steps"], success=True)',
          'say("runtime done")',
        ].join('\n') + '\n',
      );
      sandbox.env.QUELMARIS_V4_AGENT_DIR = runtime;
      answers(sandbox, [dir]);
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        const [pane] = await createDeckWorkspace(session, 'v4Tessellane', 1);
        await waitPaneScreen(session, pane.id, (t) => t.includes('V4 task input is ready.'), 'the V4 input note');
        await setValue(session, '.comfort-prompt textarea', 'review the views');
        await clickText(session, '.comfort-prompt button', 'Send to agent');
        await waitPaneScreen(session, pane.id, (t) => t.includes('[session ended]'), 'the end of the runtime', 20000);
        const screen = (await paneScreen(session, pane.id)).lines.join('\n');
        // Long lines wrap at the pane's width.
        assert(screen.includes('runtime done') && screen.replace(/\n/g, '').includes('--prompt review the views'), `the runtime's own lines: ${screen}`);
        assert(!screen.includes('@quelmaris-deck') && !screen.includes('sub_agent_'), 'protocol lines stay off the screen');
        const ids = await session.exec('return [...document.querySelectorAll(".v4-canvas__id")].map((t) => t.textContent)');
        assertEqual(ids, ['linter', 'tester', 'builder', 'scout-fronte…'], 'the canvas labels, newest first');
        const chips = await session.exec('return [...document.querySelectorAll(".deck-chip--v4")].map((c) => c.textContent)');
        assertEqual(chips, ['V4:linter', 'V4:tester', 'V4:builder', 'V4:scout-frontend-agent'], 'the header chips');
        assertEqual(await session.exec('return document.querySelector(".report-panel__header h2").textContent'), 'V4 review', 'the report heading');
        assertEqual(await session.exec('return document.querySelector(".report-panel__sections").textContent'), 'Findings · Next steps', 'the report sections');
        assertEqual(await session.exec('return document.querySelector(".agent-status__run").textContent'), 'Complete', 'the run status');
        await sleep(400);
        screenshot(path.join(shotDir, 'v4-canvas-report-1400.png'));
        await session.exec(`document.querySelector('.v4-canvas__node[data-agent-id="tester"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));`);
        await clickText(session, '.v4-panel button', 'List');
        await session.waitFor('return document.querySelector(".v4-panel__detail h3").textContent.includes("tester")');
        assertEqual(await session.exec('return document.querySelector(".v4-panel__log").textContent'), '1 test failed', 'the chosen sub-agent log');
        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await sleep(900);
        screenshot(path.join(shotDir, 'v4-list-report-960.png'));
        await clickText(session, '.services-panel button', 'Expand tools');
        await sleep(400);
        screenshot(path.join(shotDir, 'tools-expanded-960.png'));
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: a workspace without a folder starts nothing and asks for one; its Settings blocks',
    noSession: true,
    async run({ sandbox }) {
      fs.mkdirSync(sandbox.dataDir, { recursive: true });
      const pane = (id, role, title, isMain, sizeWeight) => ({ id, role, title, cwd: '', startupCommand: null, isMain, sizeWeight });
      fs.writeFileSync(
        path.join(sandbox.dataDir, 'workspaces.json'),
        JSON.stringify([
          {
            id: '6f1f6f8e-2d6b-4d89-9a57-0d3c8f3a9b10',
            name: 'Unplaced',
            rootPath: '',
            preset: 'analysis',
            layout: { direction: 'horizontal', panes: [pane('11111111-1111-4111-8111-111111111111', 'mainAgent', 'V3 Main Agent', true, 0.7), pane('22222222-2222-4222-8222-222222222222', 'shell', 'Support Shell', false, 0.3)] },
            quelmaris: { debugMode: false, autoApprove: false, autoSave: true },
            updatedAt: '1700000000000',
          },
        ]),
      );
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        await session.waitFor('return document.body.textContent.includes("Project folder required")', 10000);
        assertEqual(await session.exec('return document.querySelectorAll(".xterm-pane").length'), 0, 'no panes');
        assertEqual(await session.exec('return !!document.querySelector(".comfort-prompt") || !!document.querySelector(".file-tree")'), false, 'no prompt and no file list');
        await sleep(300);
        screenshot(path.join(shotDir, 'folder-required-1400.png'));
        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await sleep(600);
        screenshot(path.join(shotDir, 'folder-required-960.png'));
        await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
        await session.waitFor(
          `const b = [...document.querySelectorAll('.eco-rail-bottom button')].find((e) => e.textContent.includes('Settings')); if (b) b.click(); return !!b;`,
        );
        await session.waitFor(
          `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('Configure agents')); if (b) b.click(); return !!b;`,
        );
        await session.waitFor('return document.body.textContent.includes("Active workspace — Unplaced")', 5000);
        await sleep(400);
        screenshot(path.join(shotDir, 'settings-active-workspace-1400.png'));
        await clickText(session, '.settings-navigation button', 'Advanced');
        await session.waitFor('return [...document.querySelectorAll(".settings-section:not([hidden]) h3")].some((h) => h.textContent === "V4 runtime on this computer")');
        await session.exec(`[...document.querySelectorAll('.settings-section h3')].find((h) => h.textContent === 'V4 runtime on this computer').scrollIntoView();`);
        await sleep(400);
        screenshot(path.join(shotDir, 'settings-v4-runtime-1400.png'));
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: ten million lines arrive whole, with no discarded write',
    long: true,
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'flood', null);
      answers(sandbox, [dir]);
      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        const support = (await createDeckWorkspace(session, 'analysis', 2)).find((p) => p.role === 'shell');
        await waitPaneScreen(session, support.id, (t) => /[$#] *$/m.test(t), 'a prompt');
        await session.exec(`window.__deckDiscarded = [];
          const warn = console.warn.bind(console);
          console.warn = (...a) => { if (String(a[0]).includes('write data discarded')) window.__deckDiscarded.push(String(a[0])); warn(...a); };`);
        await typeInPane(session, support.id, 'seq 1 10000000; echo flood-done\uE007');
        const done = await waitPaneScreen(session, support.id, (t) => /^flood-done$/m.test(t), 'the end of the flood', 240000);
        const numbers = done.lines.map((l) => l.trim()).filter((l) => /^\d+$/.test(l)).map(Number);
        assert(numbers.length > 1000, `retained lines: ${numbers.length}`);
        assertEqual(numbers.at(-1), 10000000, 'the last number');
        for (let i = 1; i < numbers.length; i++) {
          if (numbers[i] !== numbers[i - 1] + 1) throw new Error(`lines not consecutive at ${numbers[i - 1]} → ${numbers[i]}`);
        }
        assertEqual(await session.exec('return window.__deckDiscarded'), [], 'discarded writes');
        assert(!app.driver.output.includes('write data discarded'), 'no discarded write in the console log');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: 100 MB through a pane reach its emulator byte for byte while commands answer',
    long: true,
    noSession: true,
    async run({ sandbox }) {
      const dir = project(sandbox, 'crc', null);
      answers(sandbox, [dir]);
      // Numbered lines with characters of two to four bytes here and there, so that reads and
      // events end inside characters; tabs and lone CRs are passed on as they are.
      const nonce = `${process.pid}-${Date.now()}`;
      const begin = `qd-crc-begin-${nonce}`;
      const end = `qd-crc-end-${nonce}`;
      const file = path.join(sandbox.root, 'flood.txt');
      const fd = fs.openSync(file, 'w');
      fs.writeSync(fd, `${begin}\n`);
      // The terminal sends each line end as CR LF.
      let expected = zlib.crc32(Buffer.from(`${begin}\r\n`));
      let expectedBytes = Buffer.byteLength(`${begin}\r\n`) + Buffer.byteLength(end);
      for (let n = 0; expectedBytes < 100 * 1000 * 1000; ) {
        const lines = [];
        for (let k = 0; k < 5000; k++, n++) {
          lines.push(`${n} ${'x'.repeat(40 + (n % 61))}${n % 3 ? 'é' : ''}${n % 7 ? '' : '€'}${n % 17 ? '' : '😀'}` +
            `${n % 11 ? '' : '\t'}${n % 13 ? '' : '\r'} ${'y'.repeat(n % 29)}\n`);
        }
        const chunk = lines.join('');
        fs.writeSync(fd, chunk);
        const shown = Buffer.from(chunk.replace(/\n/g, '\r\n'));
        expected = zlib.crc32(shown, expected);
        expectedBytes += shown.length;
      }
      fs.writeSync(fd, `${end}\n`);
      fs.closeSync(fd);
      expected = zlib.crc32(Buffer.from(end), expected);

      const app = await start(sandbox);
      const { session } = app;
      try {
        await openDeck(session);
        const support = (await createDeckWorkspace(session, 'analysis', 2)).find((p) => p.role === 'shell');
        await answered(session, support.id, 'echo qd-crc-$((40+2))\r', 'qd-crc-42');
        await session.exec(crcWatch, support.id, begin, end);
        // The flood runs on its own while the page calls a command every 20 ms and the test asks
        // the window's size, which the GTK thread answers without the page. Typed lines are not
        // echoed meanwhile, so nothing but the file is written between the markers.
        await session.exec(`const [id, file] = arguments;
          const term = window.__qdPaneScreens.get(id);
          const flood = { calls: [], t0: performance.now(), seconds: 0 };
          window.__flood = flood;
          term.input("stty -echo; cat '" + file + "'; stty echo\\r");
          (async () => {
            while (window.__crcWatch.state !== 'done') {
              const t = performance.now();
              await window.__QD__.invoke('platform', {});
              flood.calls.push(performance.now() - t);
              await new Promise((r) => setTimeout(r, 20));
            }
            flood.seconds = (performance.now() - flood.t0) / 1000;
          })().catch((e) => { flood.error = String(e); });
          return true;`, support.id, file);
        const gtk = [];
        const endBy = Date.now() + 300000;
        let state = 'before';
        while (state !== 'done' && Date.now() < endBy) {
          for (let i = 0; i < 20; i++) {
            const t = Date.now();
            await session.cmd('GET', '/window/rect');
            gtk.push(Date.now() - t);
            await sleep(50);
          }
          state = await session.exec('return window.__crcWatch.state');
        }
        const flood = await session.waitFor(`const f = window.__flood; return f.seconds || f.error ? { seconds: f.seconds, error: f.error,
          calls: f.calls.slice().sort((a, b) => a - b) } : null;`, 10000);
        const watch = await session.exec('return { state: window.__crcWatch.state, crc: window.__crcWatch.crc, bytes: window.__crcWatch.bytes }');
        gtk.sort((a, b) => a - b);
        const median = (xs) => xs[Math.floor(xs.length / 2)];
        console.log(`     ${(expectedBytes / 1e6).toFixed(0)} MB in ${flood.seconds.toFixed(1)} s; platform from the page ` +
          `${flood.calls.length} times, median ${median(flood.calls).toFixed(1)} ms, worst ${flood.calls.at(-1).toFixed(1)} ms; ` +
          `window size ${gtk.length} times, median ${median(gtk)} ms, 95th percentile ${gtk[Math.floor(gtk.length * 0.95)]} ms, ` +
          `worst ${gtk.at(-1)} ms`);
        assert(!flood.error, `the page's calls: ${flood.error}`);
        assertEqual(watch.state, 'done', 'the end marker reached the emulator');
        assertEqual(watch.bytes, expectedBytes, 'bytes the emulator was given');
        assertEqual(watch.crc, expected, 'CRC-32 of what the emulator was given');
        assert(flood.calls.length >= 20, `calls answered during the flood: ${flood.calls.length}`);
        assert(median(flood.calls) < 250, `median round trip of a command from the page during the flood: ${median(flood.calls)} ms`);
        // A loaded machine may hold any thread back now and then; a GTK thread kept busy would be
        // slow throughout.
        const p95 = gtk[Math.floor(gtk.length * 0.95)];
        assert(p95 < 250, `95th percentile of the GTK thread's answers during the flood: ${p95} ms`);
        assert(gtk.at(-1) < 1000, `longest answer of the GTK thread during the flood: ${gtk.at(-1)} ms`);
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'deck page: where GL is rendered in software the panes draw without WebGL',
    noSession: true,
    async run({ sandbox }) {
      // Xvfb has no GPU: GL here is the software rasteriser, and the shell says so.
      const dir = project(sandbox, 'soft', null);
      answers(sandbox, [dir]);
      const app = await start(sandbox);
      const { session } = app;
      try {
        const gl = await session.waitFor('return window.__QD_GL__ ? { ...window.__QD_GL__ } : null', 15000);
        assertEqual(gl, { software: true }, 'what the shell told the page');
        // Loading the GL driver beside the web view's start delayed that start by about a tenth of
        // a second, so the probe waits for the first page: it starts after the windows are made.
        const log = fs.readFileSync(sandbox.logFile, 'utf8');
        const probed = log.indexOf('GL probe started');
        assert(probed > log.indexOf('] setup() end') && log.indexOf('] setup() end') >= 0,
          `the GL probe started before the windows were made and their page loaded:\n${log.slice(0, 2000)}`);
        await openDeck(session);
        const panes = await createDeckWorkspace(session, 'analysis', 2);
        const support = panes.find((p) => p.role === 'shell');
        await answered(session, support.id, 'echo qd-soft-$((40+2))\r', 'qd-soft-42');
        const drawn = await session.exec(`return [...document.querySelectorAll('.xterm-pane')].filter((p) => p.querySelector('.xterm-screen'))
          .map((p) => ({ canvases: p.querySelectorAll('.xterm-screen canvas').length, rows: p.querySelectorAll('.xterm-rows > div').length,
            text: p.querySelector('.xterm-rows') ? p.querySelector('.xterm-rows').textContent : '' }));`);
        assert(drawn.length >= 1, `panes with an emulator: ${JSON.stringify(drawn)}`);
        for (const pane of drawn) {
          assertEqual(pane.canvases, 0, 'WebGL canvases in a pane');
          assert(pane.rows > 0, 'rows drawn into the page');
        }
        assert(drawn.some((p) => p.text.includes('qd-soft-42')), 'the answer drawn as page text');
      } finally {
        await app.close();
      }
    },
  },
];
