// End-to-end suite: the real app in a real window under Xvfb. Run by hand inside xvfb-run and
// tests/support/with-session, it runs the tests one after another there; scripts/test runs it with
// --shards N, and it then starts N workers, each with an X server and a session of its own.
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, filesUnder, launch, runTests, sleep, waitForFile } from './harness.mjs';
import { clickRail, openSettings, saveScreenshot, shotsAtWidths, writeProject } from './pages.mjs';

const summaryIndex = process.argv.indexOf('--summary');
const summary = summaryIndex > 0 ? process.argv[summaryIndex + 1] : null;

const sampleWorkspace = (root) => ({
  id: '',
  name: 'E2E project',
  rootPath: root,
  layout: {
    direction: 'horizontal',
    panes: [{ id: 'p1', role: 'shell', title: 'Shell', cwd: '', isMain: false, sizeWeight: 0.62 }],
  },
  quelmaris: { debugMode: false, autoApprove: false, autoSave: true },
  updatedAt: '0',
});

// A recording stand-in for the desktop opener, first on PATH.
function recordingOpener(sandbox) {
  const bin = path.join(sandbox.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const record = path.join(sandbox.root, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`, { mode: 0o755 });
  sandbox.env.PATH = `${bin}:${process.env.PATH}`;
  return record;
}

async function pressTab(session, shift = false) {
  const keys = shift
    ? [{ type: 'keyDown', value: '\uE008' }, { type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }, { type: 'keyUp', value: '\uE008' }]
    : [{ type: 'keyDown', value: '\uE004' }, { type: 'keyUp', value: '\uE004' }];
  await session.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
}

const projectsCount = `const b = document.querySelector('.eco-metrics button');
  return b && /YOUR PROJECTS/i.test(b.textContent) ? b.querySelector('strong').textContent.trim() : null;`;

const tests = [
  {
    name: 'the front end boots with the stored workspaces and settings',
    noSession: true,
    async run({ sandbox }) {
      const id = '0b6b1f1e-4c1a-4d0e-9d55-2f3c8e9a7b10';
      writeProject(sandbox, path.join(sandbox.home, 'seeded-site'), {
        id, preset: null, panes: sampleWorkspace('').layout.panes, settings: { showReportPanel: false, toolsTab: 'health' },
      });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        assertEqual(await session.waitFor(projectsCount, 15000), '1', 'YOUR PROJECTS');
        assertEqual(await session.waitFor(`const s = document.querySelector('select[aria-label="Active project"]');
          return s && s.value;`), id, 'active project from lastWorkspaceId');
        assert((await session.exec(`return document.querySelector('.eco-rail-bottom small').textContent`)).includes('Version 2.2.2'),
          'version line');
        await openSettings(session, 'Configure agents');
        const toolsTab = await session.waitFor(`const l = [...document.querySelectorAll('dialog.settings-dialog label')].find((x) => /Default tools tab/.test(x.textContent));
          const s = l && (l.querySelector('select') || document.getElementById(l.htmlFor));
          return s && s.value;`);
        assertEqual(toolsTab, 'health', 'toolsTab from settings.json');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'home page, settings dialog and adding a project in the real window',
    noSession: true,
    async run({ sandbox }) {
      const project = path.join(sandbox.home, 'my-project');
      fs.mkdirSync(project, { recursive: true });
      const answers = path.join(sandbox.root, 'answers.txt');
      fs.writeFileSync(answers, `${project}\ncancel\naccept\n`);
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        assertEqual(await session.waitFor(projectsCount, 15000), '0', 'no projects at first');
        await shotsAtWidths(session, 'home', [1400, 1800, 1100, 960], 1400);
        // Settings: focus stays inside the dialog while tabbing both ways.
        await openSettings(session, 'Configure agents');
        await sleep(300);
        await saveScreenshot(session, 'settings-dialog');
        for (let i = 0; i < 14; i++) {
          await pressTab(session, i >= 10);
          const inside = await session.exec(`return !!document.activeElement && !!document.activeElement.closest('dialog.settings-dialog')`);
          assert(inside, `focus left the dialog after ${i + 1} tab presses`);
        }
        const settingsFile = path.join(sandbox.dataDir, 'settings.json');
        const select = await session.find('dialog.settings-dialog select');
        await session.click(select);
        await session.click(await session.find('dialog.settings-dialog select option[value="orvik"]'));
        let stored = null;
        for (let i = 0; i < 50; i++) {
          if (fs.existsSync(settingsFile)) stored = JSON.parse(fs.readFileSync(settingsFile, 'utf8')).toolsTab;
          if (stored === 'orvik') break;
          await sleep(100);
        }
        assertEqual(stored, 'orvik', 'settings.json rewritten with the new tools tab');
        await session.click(await session.find('[aria-label="Close settings"]'));
        await session.waitFor(`return !document.querySelector('dialog.settings-dialog[open]')`);
        await clickRail(session, 'Home');
        assertEqual(await session.waitFor(projectsCount, 5000), '0', 'back on Home');
        // "+ Project" through the folder chooser (answered by the test hook).
        const add = await session.exec(`return [...document.querySelectorAll('button')].findIndex((b) => b.textContent.trim() === '+ Project')`);
        assert(add >= 0, '+ Project button');
        await session.exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '+ Project').click()`);
        // The new project's deck opens; Home then counts it without a reload.
        await session.waitFor(`const b = [...document.querySelectorAll("nav[aria-label='Application'] button")].find((x) => x.textContent.includes('Projects & agents'));
          return b && b.getAttribute('aria-current') === 'page' && !!document.querySelector('.workspace-shell');`, 10000);
        await saveScreenshot(session, 'deck-of-new-project');
        await clickRail(session, 'Home');
        assertEqual(await session.waitFor(`const c = (${'() => {' + projectsCount + '}'})(); return c === '1' ? c : null;`, 10000), '1', 'YOUR PROJECTS 1');
        await saveScreenshot(session, 'home-with-project');
        const listed = await session.invoke('workspace_list');
        assertEqual(listed.value[0].rootPath, project, 'the picked folder became the project');
        // Deleting asks first (ui/src/workspace/deleteWorkspace.ts): the delete goes out only on a
        // yes from the native question. No page control offers a delete until the deck lands, so
        // the same sequence runs from the page, off a timer as a click handler's would; a cancel
        // read as a yes deletes the project and fails the checks below.
        const deleteAfterConfirm = (id) => session.execAsync(`const [id, done] = arguments;
          setTimeout(async () => {
            try {
              const yes = await window.__QD__.invoke('plugin:dialog|message', { message: 'Delete workspace “my-project” from Drelvaunt?\\n\\nProject files will not be deleted.',
                title: 'Quelmaris Drelvaunt', kind: 'warning', buttons: 'OkCancel' });
              if (yes === true) await window.__QD__.invoke('workspace_delete', { id });
              done({ yes });
            } catch (e) { done({ error: String(e) }); }
          }, 0);`, id);
        const id = listed.value[0].id;
        const storedIds = () => JSON.parse(fs.readFileSync(path.join(sandbox.dataDir, 'workspaces.json'), 'utf8')).map((w) => w.id);
        assertEqual(await deleteAfterConfirm(id), { yes: false }, 'cancelled');
        assertEqual((await session.invoke('workspace_list')).value.map((w) => w.id), [id], 'nothing deleted after cancel');
        assertEqual(storedIds(), [id], 'workspaces.json keeps the project after cancel');
        assertEqual(await deleteAfterConfirm(id), { yes: true }, 'accepted');
        assertEqual((await session.invoke('workspace_list')).value, [], 'deleted after accept');
        assertEqual(storedIds(), [], 'workspaces.json without the project');
        await session.exec('location.reload()');
        await sleep(500);
        await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 15000);
        assertEqual(await session.waitFor(projectsCount, 15000), '0', 'YOUR PROJECTS after delete');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'local files load over the asset scheme only once allowed',
    noSession: true,
    async run({ sandbox }) {
      const picture = path.join(sandbox.home, 'pictures', 'pic.png');
      fs.mkdirSync(path.dirname(picture), { recursive: true });
      spawnSync('convert', ['-size', '7x5', 'xc:red', picture]);
      const answers = path.join(sandbox.root, 'answers.txt');
      fs.writeFileSync(answers, picture + '\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        const load = (p) => session.execAsync(`const [p, done] = arguments;
          const img = new Image();
          img.onload = () => done({ loaded: true, width: img.naturalWidth });
          img.onerror = () => done({ loaded: false });
          img.src = 'asset://localhost/' + encodeURIComponent(p);`, p);
        assertEqual(await load(picture), { loaded: false }, 'before it is allowed');
        const picked = await session.invoke('plugin:dialog|open', { options: { multiple: false } });
        assertEqual(picked, { ok: true, value: picture }, 'picked through the open dialog');
        assertEqual(await load(picture), { loaded: true, width: 7 }, 'after it is picked');
        assertEqual(await load(path.join(sandbox.home, 'pictures', 'other.png')), { loaded: false }, 'another file');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'the bridge answers only the top frame',
    async run({ session }) {
      const frame = await session.execAsync(`const done = arguments[0];
        const f = document.createElement('iframe');
        f.src = location.origin + '/index.html?frame';
        f.onload = async () => {
          const w = f.contentWindow;
          const out = { shim: typeof w.__QD__ };
          try {
            const reply = await w.webkit.messageHandlers.qd.postMessage(JSON.stringify({ cmd: 'app_version', args: {} }));
            out.raw = JSON.parse(reply);
          } catch (e) { out.raw = 'threw'; }
          done(out);
        };
        document.body.appendChild(f);`);
      assertEqual(frame.shim, 'undefined', 'no bridge object in a frame');
      assertEqual(frame.raw, { ok: false, error: 'The call was refused' }, 'a frame call without the token');
    },
  },
  {
    name: 'a terminal session started from the page shows a prompt and a typed command',
    async run({ session, sandbox }) {
      const result = await session.execAsync(`const done = arguments[arguments.length - 1];
        const cwd = arguments[0];
        let out = '';
        let id = null;
        const exits = [];
        window.__QD__.listen('pty-exit', (p) => exits.push(p)).then(() =>
          window.__QD__.listen('pty-output', (p) => {
            out += p.data;
            if (out.includes('hello-42')) {
              window.__QD__.invoke('pty_write', { payload: { id, data: 'exit 3\\r' } });
            }
          })).then(async () => {
            id = await window.__QD__.invoke('pty_spawn', { options: { cwd, shell: '/bin/bash', cols: 100, rows: 30,
              env: { PS1: 'e2e-prompt$ ' }, args: ['--norc', '--noprofile', '-i'] } });
            await new Promise((r) => setTimeout(r, 500));
            await window.__QD__.invoke('pty_write', { payload: { id, data: 'echo hello-$((6*7))\\r' } });
            for (let i = 0; i < 100 && exits.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
            done({ out, exits, id });
          }).catch((e) => done({ error: String(e) }));`, sandbox.home);
      assert(!result.error, `terminal: ${result.error}`);
      assert(result.out.includes('e2e-prompt$ '), `prompt shown: ${JSON.stringify(result.out.slice(0, 300))}`);
      assert(result.out.includes('hello-42'), 'command output shown');
      assertEqual(result.exits.length, 1, 'one exit event');
      assertEqual(result.exits[0].code, 3, 'exit code');
      const unknown = await session.invoke('pty_write', { payload: { id: result.id, data: 'x' } });
      assertEqual(unknown.ok, false, 'the ended session is gone');
    },
  },
  {
    name: 'permissions per window: main, social-console and a remote page',
    noSession: true,
    async run({ sandbox }) {
      // The remote page reports what it could reach of the app back to this server.
      const reports = [];
      const server = http.createServer((req, res) => {
        if (req.method === 'POST') {
          let body = '';
          req.on('data', (d) => (body += d));
          req.on('end', () => {
            reports.push(JSON.parse(body));
            res.end('ok');
          });
          return;
        }
        res.setHeader('content-type', 'text/html');
        res.end(`<!doctype html><title>remote</title><script>
          const report = { shim: typeof window.__QD__, handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qd) };
          fetch('drelvaunt://localhost/index.html').then(() => 'loaded', () => 'refused').then((r) => {
            report.appScheme = r;
            return fetch('/report', { method: 'POST', body: JSON.stringify(report) });
          });
        </script>`);
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      const port = server.address().port;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = `social-console=social/index.html;remote:e2e-remote=http://127.0.0.1:${port}/`;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        const set = await session.invoke('plugin:store|set', { path: 'e2e.json', key: 'greeting', value: { hi: 1 } });
        assert(set.ok, `store set from main: ${JSON.stringify(set)}`);
        assertEqual(await session.invoke('plugin:store|get', { path: 'e2e.json', key: 'greeting' }),
          { ok: true, value: [{ hi: 1 }, true] }, 'store get');
        assertEqual((await session.invoke('plugin:store|get', { path: '../escape.json', key: 'x' })).ok, false,
          'store path confined');
        const handles = await session.cmd('GET', '/window/handles');
        let social = null;
        for (const h of handles) {
          await session.cmd('POST', '/window', { handle: h });
          if ((await session.exec('return location.pathname')) === '/social/index.html') social = h;
        }
        assert(social, `social-console window among ${handles.length} handles`);
        await session.cmd('POST', '/window', { handle: social });
        await session.waitFor('return !!window.__QD__', 10000);
        assertEqual(await session.invoke('plugin:store|set', { path: 'e2e.json', key: 'k', value: 1 }),
          { ok: false, error: 'Command plugin:store|set not allowed by ACL' }, 'store from social-console');
        assertEqual((await session.invoke('plugin:app|version')).value, '2.2.2', 'core query from social-console');
        // Application commands pass the shell from the console: the build constants answer it, and
        // settings_get reaches its window guard, which refuses it.
        assertEqual(await session.invoke('app_version'), { ok: true, value: '2.2.2' }, 'app_version from social-console');
        assertEqual(await session.invoke('settings_get'), { ok: false, error: 'Open this action in Drelvaunt.' },
          'settings_get from social-console');
        for (let i = 0; i < 100 && reports.length === 0; i++) await sleep(100);
        assertEqual(reports, [{ shim: 'undefined', handler: false, appScheme: 'refused' }], 'remote page report');
      } finally {
        await app.close();
        server.close();
      }
    },
  },
  {
    name: 'new-window links go to the desktop opener; confirm answers',
    noSession: true,
    async run({ sandbox }) {
      const record = recordingOpener(sandbox);
      const answers = path.join(sandbox.root, 'answers.txt');
      fs.writeFileSync(answers, 'cancel\naccept\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        const before = await session.exec('return location.href');
        await session.exec(`for (const [id, href] of [['https-link', 'https://example.invalid/page'], ['ftp-link', 'ftp://example.invalid/f']]) {
            const a = document.createElement('a'); a.id = id; a.href = href; a.target = '_blank'; a.textContent = id;
            a.style.display = 'block'; document.body.prepend(a); }`);
        await session.click(await session.find('#https-link'));
        await session.click(await session.find('#ftp-link'));
        await sleep(1000);
        assertEqual(fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '', 'https://example.invalid/page\n',
          'opened addresses');
        assertEqual(await session.exec('return location.href'), before, 'page stayed');
        // The dialogs run outside the WebDriver call, as a click handler's would.
        await session.exec(`setTimeout(() => {
          let n = 0;
          if (window.confirm('Delete it?')) n++;
          if (window.confirm('Delete it?')) n++;
          window.__performed = n;
        }, 300);`);
        await sleep(1000);
        const performed = await session.waitFor('return window.__performed === undefined ? null : { n: window.__performed }');
        assertEqual(performed, { n: 1 }, 'actions performed after a cancelled and an accepted confirm');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'settings and the text-provider status answer through the bridge and survive a restart',
    noSession: true,
    async run({ sandbox }) {
      const first = await launch(sandbox);
      try {
        const got = await first.session.invoke('settings_get');
        assert(got.ok, `settings_get: ${JSON.stringify(got)}`);
        assertEqual(Object.keys(got.value).length, 13, 'thirteen keys');
        const changed = { ...got.value, showReportPanel: !got.value.showReportPanel, lastWorkspaceId: 'ws-1' };
        const saved = await first.session.invoke('settings_save', { settings: changed });
        assert(saved.ok, `settings_save: ${JSON.stringify(saved)}`);
        const key = 'sk-e2e-' + Math.random().toString(36).slice(2);
        const set = await first.session.invoke('set_byok_config', { apiKey: key, baseUrl: 'https://llm.example/v1', model: 'm-1' });
        assert(set.ok, `set_byok_config: ${JSON.stringify(set)}`);
        const status = await first.session.invoke('get_byok_status');
        assert(status.ok && status.value.hasApiKey === true && status.value.model === 'm-1',
          `get_byok_status: ${JSON.stringify(status)}`);
        assert(!JSON.stringify(status).includes(key), 'the key is not in the status');
        const refused = await first.session.invoke('set_byok_config', { baseUrl: 'http://llm.example/v1', model: 'm-1' });
        assertEqual(refused.ok, false, 'plain http base URL refused');
        // The key lives in the vault only: no file of the app's holds it.
        for (const f of filesUnder(sandbox.home)) {
          let bytes;
          try {
            bytes = fs.readFileSync(f);
          } catch {
            continue;  // a cache file that went away meanwhile
          }
          assert(!bytes.includes(key), `key found in ${f}`);
        }
        const bad = await first.session.invoke('settings_save', {});
        assertEqual(bad.ok, false, 'missing settings refused');
      } finally {
        await first.close();
      }
      const second = await launch(sandbox);
      try {
        const again = await second.session.invoke('settings_get');
        assertEqual(again.value.lastWorkspaceId, 'ws-1', 'saved value after restart');
        assert(fs.existsSync(path.join(sandbox.dataDir, 'settings.json')), 'settings.json written');
      } finally {
        await second.close();
      }
    },
  },
  {
    name: 'workspaces saved through the bridge are listed after a restart',
    noSession: true,
    async run({ sandbox }) {
      const first = await launch(sandbox);
      let saved;
      try {
        saved = await first.session.invoke('workspace_save', { workspace: sampleWorkspace(sandbox.home) });
        assert(saved.ok, `workspace_save: ${JSON.stringify(saved)}`);
      } finally {
        await first.close();
      }
      const second = await launch(sandbox);
      try {
        const listed = await second.session.invoke('workspace_list');
        assert(listed.ok, 'workspace_list');
        assertEqual(listed.value.length, 1, 'one workspace');
        assertEqual(listed.value[0].id, saved.value.id, 'same id');
        assertEqual(listed.value[0].name, 'E2E project', 'name');
        assertEqual(listed.value[0].layout.panes[0].sizeWeight, 0.62, 'short float');
        const file = fs.readFileSync(path.join(sandbox.dataDir, 'workspaces.json'), 'utf8');
        assert(file.includes('0.62') && !file.includes('0.6200000'), 'stored in short form');
      } finally {
        await second.close();
      }
    },
  },
  {
    name: 'main window: title, size and minimum size',
    async run({ session }) {
      assertEqual(await session.title(), 'Quelmaris Drelvaunt', 'title');
      const inner = await session.exec('return [window.innerWidth, window.innerHeight]');
      assertEqual(inner, [1400, 900], 'initial inner size');
      await session.cmd('POST', '/window/rect', { width: 500, height: 300 });
      await sleep(300);
      const after = await session.exec('return [window.innerWidth, window.innerHeight]');
      assert(after[0] >= 960 && after[1] >= 600, `not smaller than 960x600 after a resize request, got ${after}`);
      await session.cmd('POST', '/window/rect', { width: 1600, height: 950 });
      await sleep(300);
      const larger = await session.exec('return [window.innerWidth, window.innerHeight]');
      assert(larger[0] > 1400 && larger[1] > 900, `can grow above the initial size, got ${larger}`);
    },
  },
  {
    name: 'policy refuses inline script and every fetch',
    async run({ session }) {
      const ran = await session.execAsync(`const done = arguments[0];
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.body.appendChild(s);
        setTimeout(() => done(window.__inlineRan), 200);`);
      assertEqual(ran, false, 'inline script ran');
      const fetches = await session.execAsync(`const done = arguments[0];
        const urls = [location.origin + '/index.html', 'https://example.invalid/', 'http://127.0.0.1:9/'];
        Promise.all(urls.map((u) => fetch(u).then(() => 'loaded', () => 'refused'))).then(done);`);
      assertEqual(fetches, ['refused', 'refused', 'refused'], 'fetch results');
    },
  },
  {
    name: 'commands through the bridge',
    async run({ session }) {
      assertEqual(await session.invoke('app_version'), { ok: true, value: '2.2.2' }, 'app_version');
      assertEqual(await session.invoke('platform'), { ok: true, value: 'linux' }, 'platform');
      assertEqual(await session.invoke('nope'), { ok: false, error: 'Command nope not found' }, 'unknown command');
      assertEqual(await session.invoke('Platform'), { ok: false, error: 'Command Platform not found' }, 'case');
      assertEqual(
        await session.invoke('plugin:window|set_title', { title: 'x' }),
        { ok: false, error: 'Command plugin:window|set_title not allowed by ACL' },
        'refused plugin command',
      );
      const home = await session.invoke('home_directory');
      assert(home.ok && home.value.endsWith('/home'), `home_directory: ${JSON.stringify(home)}`);
    },
  },
  {
    name: 'an emitted event reaches its listeners in order',
    async run({ session }) {
      const got = await session.execAsync(`const done = arguments[0];
        const seen = [];
        window.__QD__.listen('e2e-ping', (p) => { seen.push(p.n); if (seen.length === 3) done(seen); }).then(async () => {
          for (const n of [1, 2, 3]) await window.__QD__.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n } });
        });`);
      assertEqual(got, [1, 2, 3], 'events');
      // After unlisten nothing more arrives.
      const after = await session.execAsync(`const done = arguments[0];
        let count = 0;
        window.__QD__.listen('e2e-pong', () => count++).then(async (unlisten) => {
          await window.__QD__.invoke('plugin:event|emit', { event: 'e2e-pong', payload: null });
          await new Promise((r) => setTimeout(r, 100));
          unlisten();
          await window.__QD__.invoke('plugin:event|emit', { event: 'e2e-pong', payload: null });
          await new Promise((r) => setTimeout(r, 200));
          done(count);
        });`);
      assertEqual(after, 1, 'events after unlisten');
    },
  },
  {
    // Long texts of an event reach the page as strings of their own, apart from its JSON.
    name: 'an emitted event arrives as it was sent, long texts and all',
    async run({ session }) {
      const got = await session.execAsync(`const done = arguments[0];
        const long = (s) => s.repeat(Math.ceil(3000 / s.length));
        const sent = [
          { id: 'a', data: long('line one\\r\\n\\t"quoted" \\\\ back \\u2028\\u2029 é€😀 \\u001b[31mred\\u001b[0m ') },
          { data: long('with a NUL \\u0000 inside '), n: 3, short: 'short', flag: true, none: null },
          { nested: { data: long('stays in the JSON ') }, list: [long('in a list ')] },
          long('a payload that is one long text '),
          { first: long('one '), second: long('two '), third: 'x' },
        ];
        const seen = [];
        window.__QD__.listen('e2e-long', (p) => { seen.push(p); if (seen.length === sent.length) done({ sent, seen }); }).then(async () => {
          for (const payload of sent) await window.__QD__.invoke('plugin:event|emit', { event: 'e2e-long', payload });
        });`);
      assertEqual(got.seen, got.sent, 'payloads as sent');
      assertEqual(got.seen.map((p) => (p && typeof p === 'object' ? Object.keys(p) : typeof p)), got.sent.map((p) => (p && typeof p === 'object' ? Object.keys(p) : typeof p)), 'members in their order');
    },
  },
  {
    name: 'links and drops never take main away from the app',
    async run({ session }) {
      const before = await session.exec('return location.href');
      await session.exec(`const a = document.createElement('a'); a.href = 'https://example.invalid/x'; a.id = 'e2e-link';
        a.textContent = 'away'; document.body.appendChild(a);`);
      const link = await session.find('#e2e-link');
      await session.click(link);
      await sleep(500);
      assertEqual(await session.exec('return location.href'), before, 'location after a plain link click');
      await session.exec(`location.href = 'file:///etc/hostname'`);
      await sleep(500);
      assertEqual(await session.exec('return location.href'), before, 'location after a script navigation');
    },
  },
  {
    name: 'closing main ends the app with status 0 and logs the last line',
    async run({ session, sandbox, exitFile }) {
      const spawned = await session.invoke('pty_spawn', { options: { shell: '/bin/sh', cols: 80, rows: 24, args: ['-c', 'sleep 4242'] } });
      assert(spawned.ok, `pty_spawn: ${JSON.stringify(spawned)}`);
      await sleep(300);
      const running = () => spawnSync('pgrep', ['-f', 'sleep 4242']).status === 0;
      assert(running(), 'terminal child running');
      await session.cmd('DELETE', '/window');
      const status = (await waitForFile(exitFile, 15000)).trim();
      assertEqual(status, '0', 'exit status');
      const lines = fs.readFileSync(sandbox.logFile, 'utf8').trim().split('\n');
      assert(lines[lines.length - 1].endsWith('] run() returned (app exiting)'), `last log line: ${lines.at(-1)}`);
      assert(lines.some((l) => l.endsWith('] setup() end')), 'setup ran');
      assert(!running(), 'terminal child ended with the app');
    },
  },
  {
    name: 'a second start exits 0 and brings main forward',
    noSession: true,
    async run({ sandbox }) {
      const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });
      const first = spawn(appBinary, [], { env: sandbox.env, stdio: 'ignore' });
      try {
        // Looked for again and again rather than with --sync, which can come back empty-handed
        // while the window is still being mapped on a busy machine.
        let mainWin = '';
        for (const end = Date.now() + 30000; !mainWin && Date.now() < end; ) {
          assert(first.exitCode === null && first.signalCode === null, `the first start ended (${first.exitCode ?? first.signalCode})`);
          mainWin = xdotool('search', '--onlyvisible', '--name', '^Quelmaris Drelvaunt$').stdout.trim().split('\n')[0];
          if (!mainWin) await sleep(200);
        }
        assert(mainWin, 'main window appeared');
        // Another window takes the focus first.
        const other = spawn('xmessage', ['-name', 'e2e-other', 'other window'], { stdio: 'ignore' });
        try {
          const otherWin = xdotool('search', '--sync', '--name', '^e2e-other$').stdout.trim().split('\n')[0];
          xdotool('windowfocus', '--sync', otherWin);
          const second = spawnSync(appBinary, ['--some', 'arguments'], { env: sandbox.env, timeout: 20000 });
          assertEqual(second.status, 0, 'second start status');
          await sleep(500);
          const focus = xdotool('getwindowfocus', '-f').stdout.trim();
          const tree = xdotool('search', '--name', '^Quelmaris Drelvaunt$').stdout.trim().split('\n');
          assertEqual(tree.length, 1, 'one main window');
          const focusOnMain = focus === mainWin || xdotool('search', '--name', '^Quelmaris Drelvaunt$').stdout.includes(focus);
          assert(focusOnMain, `focus on main (${focus} vs ${mainWin})`);
        } finally {
          other.kill();
        }
      } finally {
        first.kill('SIGTERM');
        await new Promise((r) => first.once('exit', r));
      }
    },
  },
];

// Each file in suites/ exports the tests of one area as `tests`; they run after these, by file name.
const suitesDir = path.join(path.dirname(new URL(import.meta.url).pathname), 'suites');
if (fs.existsSync(suitesDir)) {
  for (const file of fs.readdirSync(suitesDir).filter((f) => f.endsWith('.mjs')).sort()) {
    const mod = await import(path.join(suitesDir, file));
    tests.push(...mod.tests);
  }
}

const ok = await runTests(tests, summary);
process.exit(ok ? 0 : 1);
