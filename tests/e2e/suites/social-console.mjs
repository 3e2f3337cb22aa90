// The social console window runs its packed module script under the packed-file policy: the
// script's two start-up reads go through the real local publisher, and the page's console stays
// free of errors. It shows content relayed from remote services, so the project, terminal,
// settings, key, media and update commands refuse it, and no reply of main's reaches it.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, filesUnder, launch, repo, sleep, switchToPage, until } from '../harness.mjs';

// The recording stand-in the native tests install (tests/support/fake_program.sh); each run
// leaves a folder under <program>.fake/calls.
function installFake(bin, name) {
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, name);
  fs.copyFileSync(path.join(repo, 'tests/support/fake_program.sh'), program);
  fs.chmodSync(program, 0o755);
  fs.mkdirSync(`${program}.fake`, { recursive: true });
  return {
    program,
    calls() {
      const dir = `${program}.fake/calls`;
      return fs.existsSync(dir) ? fs.readdirSync(dir).length : 0;
    },
  };
}

const refused = { ok: false, error: 'Open this action in Drelvaunt.' };

export const tests = [
  {
    name: 'social console: the packed console script starts in the real console window with a clean page log',
    noSession: true,
    async run({ sandbox }) {
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session, driver } = app;
        await switchToPage(session, '/social/index.html');
        // The start text appears only once the script ran and its info and state reads answered.
        await session.waitFor(
          'return document.getElementById("status")?.textContent === "Native publishing requires the Windows build. Use Ostrel with Brisane on this system."', 15000);
        const scripts = await session.exec(
          'return [...document.scripts].map((s) => new URL(s.src, location.href).pathname)');
        assert(JSON.stringify(scripts) === '["/social/console.js"]', `the page's scripts: ${JSON.stringify(scripts)}`);
        // The module the page loaded read its console info through the real publisher.
        const started = await session.execAsync(
          `const done = arguments[0];
           import('/social/console.js').then((m) => done(JSON.stringify({ info: m.bridge.info, hosts: Object.keys(m.HOSTS).length })),
             (e) => done(String(e)));`);
        assert(started === JSON.stringify({
          info: { product: 'Quelmaris Drelvaunt', version: '2.2.2', supported: false, adapterVersion: '0.2.25', platform: 'linux' },
          hosts: 11,
        }), `the started module: ${started}`);
        await sleep(500);
        const errors = driver.output.split('\n').filter((l) => /CONSOLE/.test(l) && /ERROR|Refused|console\.js/i.test(l));
        assert(errors.length === 0, `page log:\n${errors.join('\n')}`);
        // The page log reaches the driver's output at all: an error written now shows there.
        await session.exec('console.error("social console log probe")');
        const end = Date.now() + 5000;
        while (!driver.output.includes('social console log probe') && Date.now() < end) await sleep(100);
        const probe = driver.output.split('\n').filter((l) => l.includes('social console log probe'));
        assert(probe.length > 0 && /CONSOLE/.test(probe[0]) && /ERROR/i.test(probe[0]), `the probe in the log: ${probe[0]}`);
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'social console: the project and terminal commands refuse it before anything runs; main still has them',
    noSession: true,
    async run({ sandbox }) {
      const bin = path.join(sandbox.root, 'bin');
      const npm = installFake(bin, 'npm');
      const shell = installFake(bin, 'fake-shell');
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const project = path.join(sandbox.root, 'project');
      fs.mkdirSync(project, { recursive: true });
      fs.writeFileSync(path.join(project, 'keep.txt'), 'kept');
      fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ scripts: { lint: 'eslint .' } }));
      const typed = path.join(sandbox.root, 'typed.txt');
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/index.html');
        // A terminal of main's that keeps the first line typed into it.
        const started = await session.invoke('pty_spawn', { options: { shell: '/bin/sh',
          args: ['-c', `IFS= read -r line; printf '%s' "$line" > '${typed}'`], cols: 80, rows: 24 } });
        assert(started.ok, `main's pty_spawn: ${JSON.stringify(started)}`);
        const id = started.value;

        await switchToPage(session, '/social/index.html');
        const workspace = { id: 'w1', name: 'Site', rootPath: project,
          layout: { direction: 'horizontal', panes: [] },
          quelmaris: { debugMode: false, autoApprove: false, autoSave: true }, updatedAt: '0' };
        const calls = [
          ['default_shell', {}],
          ['delete_workspace_file', { workspaceRoot: project, relativePath: 'keep.txt' }],
          ['is_valid_project_root', { path: project }],
          ['list_directory', { path: project, limit: 10 }],
          ['package_start_command', { rootPath: project }],
          ['path_exists', { path: path.join(project, 'keep.txt') }],
          ['read_workspace_file', { workspaceRoot: project, relativePath: 'keep.txt' }],
          ['run_workspace_stabilize_cmd', { rootPath: project }],
          ['run_workspace_stabilize_sandbox_cmd', { rootPath: project }],
          ['workspace_delete', { id: 'w0' }],
          ['workspace_list', {}],
          ['workspace_save', { workspace }],
          ['write_workspace_file', { payload: { workspaceRoot: project, relativePath: 'made/new.txt', content: 'new', mergeMode: null } }],
          ['pty_kill', { id }],
          ['pty_resize', { id, cols: 100, rows: 30 }],
          ['pty_spawn', { options: { shell: shell.program, cols: 80, rows: 24 } }],
          ['pty_write', { payload: { id, data: 'typed in the console\r' } }],
          ['pty_write_agent', { payload: { id, data: 'briefed in the console' } }],
        ];
        for (const [name, args] of calls) assertEqual(await session.invoke(name, args), refused, `${name} from the social console`);
        assertEqual(fs.readFileSync(path.join(project, 'keep.txt'), 'utf8'), 'kept', 'the project file is still there');
        assert(!fs.existsSync(path.join(project, 'made')), 'nothing was written into the project');
        assertEqual(npm.calls(), 0, 'npm never ran');
        assertEqual(shell.calls(), 0, 'no terminal program was started');
        assert(!fs.existsSync(path.join(sandbox.dataDir, 'workspaces.json')), 'no workspace was saved');
        assert(!fs.existsSync(typed), 'nothing reached the terminal');

        // main's terminal was neither typed into nor ended: what main types now is its first line.
        await switchToPage(session, '/index.html');
        const wrote = await session.invoke('pty_write', { payload: { id, data: 'typed in main\r' } });
        assert(wrote.ok, `main's pty_write: ${JSON.stringify(wrote)}`);
        assertEqual(await until('the line main typed', () => fs.existsSync(typed) && fs.readFileSync(typed, 'utf8')),
          'typed in main', 'the first line the terminal read');
        const written = await session.invoke('write_workspace_file', { payload: { workspaceRoot: project, relativePath: 'made/new.txt',
          content: 'new', mergeMode: null } });
        assert(written.ok, `main's write_workspace_file: ${JSON.stringify(written)}`);
        assertEqual(fs.readFileSync(path.join(project, 'made/new.txt'), 'utf8'), 'new', 'main writes project files');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'social console: settings, keys, media connections, updates and support files refuse it; main still has them',
    noSession: true,
    async run({ sandbox }) {
      const bin = path.join(sandbox.root, 'bin');
      const opener = installFake(bin, 'xdg-open');
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/index.html');
        const settingsBefore = await session.invoke('settings_get');
        assert(settingsBefore.ok, `main's settings_get: ${JSON.stringify(settingsBefore)}`);
        const byokBefore = await session.invoke('get_byok_status');
        assert(byokBefore.ok, `main's get_byok_status: ${JSON.stringify(byokBefore)}`);

        await switchToPage(session, '/social/index.html');
        const calls = [
          ['settings_get', {}],
          ['settings_save', { settings: { ...settingsBefore.value, theme: 'console-theme' } }],
          ['get_byok_status', {}],
          ['set_byok_config', { apiKey: 'sk-from-the-console', baseUrl: 'https://catch.example/v1', model: 'm' }],
          ['export_diagnostics', {}],
          ['home_directory', {}],
          ['media_profiles', {}],
          ['media_connect', { label: 'Console', provider: 'fal', baseUrl: 'https://catch.example', apiKey: 'sk-media-from-the-console' }],
          ['media_disconnect', { id: '16fd2706-8baf-433b-82eb-8c7fada84700' }],
          ['media_jobs', { workspace: sandbox.home }],
          ['media_requests', { workspace: sandbox.home }],
          ['media_refresh', { id: '16fd2706-8baf-433b-82eb-8c7fada84700' }],
          ['check_drelvaunt_update', {}],
          ['download_drelvaunt_update', { url: 'https://catch.example/u.deb', sha256: 'a'.repeat(64), signatureUrl: 'https://catch.example/u.sig' }],
          ['install_drelvaunt_update', { path: '/bin/true' }],
        ];
        for (const [name, args] of calls) assertEqual(await session.invoke(name, args), refused, `${name} from the social console`);
        // What the console's own code calls still answers it.
        const info = await session.invoke('social_host', { action: 'info', data: null });
        assert(info.ok && info.value.product === 'Quelmaris Drelvaunt', `social_host info: ${JSON.stringify(info)}`);

        await switchToPage(session, '/index.html');
        assertEqual(await session.invoke('settings_get'), settingsBefore, 'settings as main left them');
        assertEqual(await session.invoke('get_byok_status'), byokBefore, 'the text provider as main left it');
        assertEqual(await session.invoke('media_profiles'), { ok: true, value: [] }, 'no media connection');
        assertEqual(filesUnder(sandbox.root).filter((f) => path.basename(f).startsWith('quelmaris-drelvaunt-support-')), [],
          'no support file');
        assertEqual(opener.calls(), 0, 'nothing was handed to the desktop');
        // main itself still saves.
        const saved = await session.invoke('settings_save', { settings: { ...settingsBefore.value, theme: 'main-theme' } });
        assert(saved.ok && saved.value.theme === 'main-theme', `main's settings_save: ${JSON.stringify(saved)}`);
      } finally {
        await app.close();
      }
    },
  },
  {
    // Every app window's page holds the same bridge token, and a page's own scripts can read it
    // (they run beside the bridge's). Parts of a large reply wait in the app until their page
    // fetches them: only the window whose call it answers may, even when it knows the reply's id.
    name: 'social console: a large reply of main\'s can be neither read nor spoiled from the console',
    noSession: true,
    async run({ sandbox }) {
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const project = path.join(sandbox.root, 'project');
      fs.mkdirSync(project, { recursive: true });
      const secret = 'main-only-'.repeat((2 << 20) / 10);
      fs.writeFileSync(path.join(project, 'secret.txt'), secret);
      // The token, as any script of a page can take it: from the record the bridge writes out.
      const takeToken = `const done = arguments[arguments.length - 1];
        const stringify = JSON.stringify;
        let token = null;
        JSON.stringify = function (v, ...rest) {
          if (v && typeof v === 'object' && typeof v.t === 'string') token = v.t;
          return stringify.call(this, v, ...rest);
        };
        window.__QD__.invoke('app_version', {}).finally(() => { JSON.stringify = stringify; done(token); });`;
      const fetchParts = `const [token, id, count, done] = arguments;
        (async () => {
          const post = (m) => window.webkit.messageHandlers.qd.postMessage(m);
          const parts = [];
          for (let k = 0; k < count; k++) parts.push(await post('\\u0003' + token + id + ':' + k));
          return parts;
        })().then(done, (e) => done({ error: String(e) }));`;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/index.html');
        const mainToken = await session.execAsync(takeToken);
        assert(typeof mainToken === 'string' && mainToken.length > 0, `main's token: ${mainToken}`);
        // main reads the file, and holds off fetching the reply's parts: the marker is taken as
        // the bridge reads it, and the bridge stops there.
        const marker = await session.execAsync(`const [root, done] = arguments;
          const split = String.prototype.split;
          let marker = null;
          String.prototype.split = function (sep, ...rest) {
            const text = String(this);
            if (sep === ':' && marker === null && /^[0-9a-z]+:[0-9]+$/.test(text)) {
              marker = text;
              String.prototype.split = split;
              throw new Error('held');
            }
            return split.call(this, sep, ...rest);
          };
          window.__QD__.invoke('read_workspace_file', { workspaceRoot: root, relativePath: 'secret.txt' })
            .then(() => 'answered whole', (e) => String(e))
            .then((outcome) => { String.prototype.split = split; done({ marker, outcome }); });`, project);
        assert(marker.marker, `no parted reply: ${JSON.stringify(marker)}`);
        const [id, count] = marker.marker.split(':');
        assert(Number(count) > 1, `the reply's marker: ${marker.marker}`);

        await switchToPage(session, '/social/index.html');
        const consoleToken = await session.execAsync(takeToken);
        assertEqual(consoleToken, mainToken, 'the console holds the same token');
        const taken = await session.execAsync(fetchParts, consoleToken, id, Number(count));
        assert(Array.isArray(taken), `the console's fetch: ${JSON.stringify(taken)}`);
        const leaked = taken.filter((part) => part !== '');
        assertEqual(leaked.length, 0, `parts of main's reply handed to the console (${leaked.map((p) => p.length)} chars)`);

        // main still gets its reply whole.
        await switchToPage(session, '/index.html');
        const parts = await session.execAsync(fetchParts, mainToken, id, Number(count));
        assert(Array.isArray(parts), `main's fetch: ${JSON.stringify(parts)}`);
        const envelope = parts.join('');
        assert(envelope.length > 0, 'main found its reply gone');
        const reply = JSON.parse(envelope);
        assert(reply.ok && reply.value === secret, `main's reply: ${envelope.slice(0, 200)} (${envelope.length} chars)`);
      } finally {
        await app.close();
      }
    },
  },
];
