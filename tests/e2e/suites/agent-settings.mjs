// The agent's Settings blocks in the real window: the packed stand-in installed from the runtime
// block with real npm, offline, into the application's own prefix, after the question a running
// terminal pane raises; the product build, which packs no agent, saying so; the account section
// signed out; the service checks in Advanced; the built-in service addresses the front end shows
// equal the native defaults. Screenshots from the X server at 1400 and 960 px.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, freePort, launch, productBinary, startRemoteFake, withRemoteSetup } from '../harness.mjs';
import { clickText, openSettings, saveScreenshot, showShell, writeProject } from '../pages.mjs';

const dialog = 'dialog.settings-dialog[open]';

const shot = (session, name) => saveScreenshot(session, name, { images: false });

const section = (title) => `[...document.querySelectorAll('${dialog} .settings-section')].find((s) => s.querySelector('h3')?.textContent === ${JSON.stringify(title)})`;
const runtime = section('Agent runtime updates');

// Nothing in a block may stick out of it or wrap a button label onto a second line.
async function checkLayout(session, title) {
  const problems = await session.exec(`const s = ${section(title)};
    if (!s) return ['no block'];
    const box = s.getBoundingClientRect();
    const out = [];
    for (const el of s.querySelectorAll('button, input, pre, p, strong')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.right > box.right + 1 || r.left < box.left - 1) out.push('outside: ' + el.textContent.slice(0, 40));
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) out.push('clipped: ' + el.textContent);
      if (el.tagName === 'BUTTON') {
        const line = parseFloat(getComputedStyle(el).lineHeight) || 20;
        if (el.clientHeight > line * 2.2) out.push('wrapped: ' + el.textContent);
      }
    }
    return out;`);
  assertEqual(problems, [], `layout of ${title}`);
}

// The runtime block at both sizes, checked and photographed: 1400×900, then 960×700.
async function runtimeShots(session, name) {
  for (const [width, height] of [[1400, 900], [960, 700]]) {
    await session.cmd('POST', '/window/rect', { width, height });
    await checkLayout(session, 'Agent runtime updates');
    await session.exec(`${runtime}.scrollIntoView({ block: 'end' })`);
    await shot(session, `${name}-${width}`);
  }
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
}

// The sandbox's PATH holds no agent, and npm runs offline. npm's own global prefix stays as it
// is: the application installs into a prefix of its own.
function npmSandbox(sandbox) {
  const dirs = (process.env.PATH || '').split(':').filter((d) => d && !fs.existsSync(path.join(d, 'quelmaris')));
  Object.assign(sandbox.env, {
    PATH: dirs.join(':'),
    npm_config_offline: 'true',
    npm_config_update_notifier: 'false',
    npm_config_fund: 'false',
    npm_config_audit: 'false',
    npm_config_cache: path.join(sandbox.root, 'npm-cache'),
  });
  delete sandbox.env.npm_config_prefix;
  return path.join(sandbox.dataDir, 'agent-cli');
}

const runtimeText = (what) => `return ${runtime}.querySelector(${JSON.stringify(what)})?.textContent ?? null`;
const buttons = `return [...(${runtime}?.querySelectorAll('button') ?? [])].map((b) => b.textContent)`;

export const tests = [
  {
    name: 'agent settings: with a pane running the install asks first, then the packed agent installs into the app prefix',
    noSession: true,
    async run({ sandbox }) {
      const prefix = npmSandbox(sandbox);
      const program = path.join(prefix, 'bin', 'quelmaris');
      const usrAgent = fs.existsSync('/usr/bin/quelmaris');
      writeProject(sandbox, path.join(sandbox.root, 'project'), { id: 'f1d9a5a0-5a4c-4f6e-8c2b-7e3d2a1b0c9d', preset: null });
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
      const app = await launch(sandbox);
      const { session } = app;
      try {
        await showShell(session);
        // A shell pane running in the deck.
        await session.waitFor(
          `const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Projects & agents'));
           if (b) b.click();
           return !!b;`,
          15000,
        );
        await session.waitFor(`const t = window.__qdPaneScreens && window.__qdPaneScreens.get('p1');
          return !!t && t.buffer.active.getLine(0).translateToString(true).trim() !== ''`, 20000);
        await session.exec(`window.__qdPaneScreens.get('p1').__beforeInstall = true`);

        // The deck's own Settings button: the deck stays as it is beneath the dialog.
        await session.waitFor(`const b = document.querySelector('.workspace-sidebar button[aria-label="Settings"]');
          if (b) b.click();
          return !!b;`, 10000);
        await session.waitFor(`return !!document.querySelector('${dialog}')`);
        await clickText(session, `${dialog} .settings-navigation button`, 'Updates');
        await session.waitFor(`${buttons}.includes('Install verified CLI 0.0.0')`, 20000);
        assertEqual(await session.exec(runtimeText('p.settings-status')), 'CLI not found on PATH.', 'nothing installed');

        // Asked first; cancelled, nothing is installed and the pane runs on.
        const question = 'A terminal pane is running. If the install changes the active CLI, it restarts and what runs in it ends. Install now?';
        await clickText(session, `${dialog} .agent-runtime button`, 'Install verified CLI 0.0.0');
        assertEqual(await session.waitFor(runtimeText('.agent-install-confirm p'), 5000), question, 'the question');
        assertEqual(await session.exec(`return document.activeElement.textContent`), 'Cancel', 'focus on Cancel');
        await runtimeShots(session, 'agent-runtime-question');
        await clickText(session, `${dialog} .agent-install-confirm button`, 'Cancel');
        await session.waitFor(`return !${runtime}.querySelector('.agent-install-confirm')`, 5000);
        assert(!fs.existsSync(prefix), 'a cancelled install wrote nothing');
        assertEqual(await session.exec(runtimeText('pre.settings-log')), null, 'no install log');
        assertEqual(await session.exec(`return window.__qdPaneScreens.get('p1').__beforeInstall === true`), true, 'the pane was not restarted');

        // Confirmed: npm installs into the app's prefix, detection finds it there off PATH.
        await clickText(session, `${dialog} .agent-runtime button`, 'Install verified CLI 0.0.0');
        await clickText(session, `${dialog} .agent-install-confirm button`, 'Install now');
        const detected = await session.waitFor(
          `const p = [...${runtime}.querySelectorAll('p.settings-status')].find((e) => e.textContent.startsWith('Detected CLI'));
           return p && !p.textContent.includes('bundle') ? p.textContent : null;`,
          180000,
        );
        assertEqual(detected, `Detected CLI v0.0.0 — ${program} (verified current)`, 'detected line');
        assert(fs.existsSync(program), 'npm put the agent into the app prefix');
        assertEqual(fs.existsSync('/usr/bin/quelmaris'), usrAgent, 'nothing was linked into /usr/bin');
        await session.waitFor(`${buttons}.includes('Repair verified CLI 0.0.0')`, 20000);
        const log = await session.exec(runtimeText('pre.settings-log'));
        assert(log.startsWith(`Installed and verified Quelmaris CLI 0.0.0 at ${program}.`), `install log: ${log}`);
        assert(log.endsWith(`\nActive CLI: ${program}. Terminal panes were restarted.`), `install log ends: ${log}`);
        assertEqual(await session.exec(runtimeText('p.settings-status')), 'CLI detected automatically.', 'detected');
        await session.waitFor(`const t = window.__qdPaneScreens.get('p1'); return !!t && t.__beforeInstall === undefined`, 20000);
        await runtimeShots(session, 'agent-runtime-installed');
        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });

        // Account, signed out.
        await clickText(session, `${dialog} .settings-navigation button`, 'Agent account');
        await session.waitFor(`return !!${section('Tarsk agent account')} && !${section('Tarsk agent account')}.hidden`);
        await session.waitFor(`return ${section('Tarsk agent account')}.querySelector('.settings-account strong').textContent === 'Not logged in'`, 20000);
        await checkLayout(session, 'Tarsk agent account');
        await shot(session, 'agent-account-signed-out-960');
        await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
        await shot(session, 'agent-account-signed-out-1400');

        // Advanced: the checks run, each row gets a state, and the placeholders are the native defaults.
        await clickText(session, `${dialog} .settings-navigation button`, 'Advanced');
        const settings = await session.invoke('settings_get', {});
        assert(settings.ok, 'settings read');
        const placeholders = await session.exec(`const s = ${section('Service configuration')};
          return [...s.querySelectorAll('input')].map((i) => i.placeholder);`);
        assertEqual(placeholders, [settings.value.skyrelUrl, settings.value.templateUrl], 'front-end defaults equal the native ones');
        await clickText(session, `${dialog} button`, 'Check service connections');
        await session.waitFor(`return ${section('Service connectivity')}.querySelector('[role=status]').textContent.startsWith('Last checked: ')`, 60000);
        const states = await session.exec(`return [...${section('Service connectivity')}.querySelectorAll('.service-health__state')].map((e) => e.textContent)`);
        assertEqual(states.length, 6, 'six rows');
        assert(states.every((s) => s !== 'Not checked yet'), `every row checked: ${states}`);
        await checkLayout(session, 'Service connectivity');
        await session.exec(`${section('Service connectivity')}.scrollIntoView()`);
        await shot(session, 'advanced-health-1400');
        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await checkLayout(session, 'Service connectivity');
        await shot(session, 'advanced-health-960');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'agent settings: the product build packs no agent, says so and offers no install or repair',
    noSession: true,
    async run({ sandbox }) {
      // An agent on PATH, as on a desktop where the user installed the maker's own.
      const bin = path.join(sandbox.root, 'bin');
      fs.mkdirSync(bin, { recursive: true });
      fs.writeFileSync(path.join(bin, 'quelmaris'), '#!/bin/sh\necho "quelmaris 1.13.45"\n', { mode: 0o755 });
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      const app = await launch(sandbox, null, null, productBinary);
      const { session } = app;
      try {
        await showShell(session);
        assertEqual(await session.invoke('get_bundled_cli_status'), {
          ok: true,
          value: {
            version: null, available: false, installed: true, installedVersion: '1.13.45',
            installedPath: path.join(bin, 'quelmaris'), current: false, packagePath: null,
          },
        }, 'package status');
        assertEqual(await session.invoke('install_bundled_cli'), { ok: false, error: 'No packed agent is included in this build.' }, 'install');
        await openSettings(session, 'Check app & runtime updates');
        await session.waitFor(`return [...(${runtime}?.querySelectorAll('p.settings-status') ?? [])].length === 3`, 20000);
        assertEqual(await session.exec(`return [...${runtime}.querySelectorAll('p.settings-status')].map((p) => p.textContent)`), [
          'CLI detected automatically.',
          `Detected CLI v1.13.45 — ${path.join(bin, 'quelmaris')}`,
          'No packed agent is included in this build.',
        ], 'status lines');
        assertEqual(await session.exec(buttons), ['Auto-detect', 'Run quelmaris update'], 'no install or repair');
        await runtimeShots(session, 'agent-runtime-no-packed-agent');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'agent settings: the service checks classify real replies and a refused connection',
    noSession: true,
    async run({ sandbox }) {
      const json = { 'content-type': 'application/json' };
      const fakes = [
        await startRemoteFake({
          host: 'tarsk.quelmaris.example',
          routes: { '/api/user/subscription': { status: 401, headers: json, body: '{"error":"unauthorised"}' } },
        }),
        await startRemoteFake({ host: 'api.ostrel.example', routes: { '/health': { status: 200, headers: json, body: '{"ok":true}' } } }),
        await startRemoteFake({ host: 'skyrel.quelmaris.example', routes: { '/health': { status: 200, body: 'ok' } } }),
        await startRemoteFake({ host: 'fenmoor.quelmaris.example', routes: { '/api/repo/my-repos': { status: 403, body: '' } } }),
      ];
      // Nothing listens there: the tunnel to the release host is refused.
      const closed = await freePort();
      const hosts = Object.fromEntries(fakes.map((f) => [f.host, f.port]));
      hosts['releases.quelmaris.example'] = closed;
      try {
        await withRemoteSetup({ hosts }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await showShell(session);
            await openSettings(session, 'Configure agents');
            await clickText(session, `${dialog} .settings-navigation button`, 'Advanced');
            await clickText(session, `${dialog} button`, 'Check service connections');
            const block = section('Service connectivity');
            await session.waitFor(`return ${block}.querySelector('[role=status]').textContent.startsWith('Last checked: ')`, 60000);
            const rows = await session.exec(`return [...${block}.querySelectorAll('.service-health__row')].map((r) => [
              r.dataset.service,
              r.querySelector('.service-health__state').textContent,
              r.querySelector('.service-health__detail').textContent,
              r.querySelector('details div:last-child').textContent.replace(/\\d+ ms$/, 'N ms'),
            ])`);
            const denied = 'Server responded but denied this check. Account access is not verified.';
            const fine = 'Server responded. Feature execution has not been tested.';
            assertEqual(rows.map((r) => [r[0], r[1], r[3]]), [
              ['tarsk', 'Access not verified', 'HTTP 401 · N ms'],
              ['ostrel', 'Server reachable', 'HTTP 200 · N ms'],
              ['skyrel', 'Server reachable', 'HTTP 200 · N ms'],
              ['templates', 'Connection issue', 'HTTP 404 · N ms'],
              ['fenmoor', 'Access not verified', 'HTTP 403 · N ms'],
              ['updates', 'Connection issue', 'Network error · N ms'],
            ], 'states and technical lines');
            assertEqual(rows.slice(0, 5).map((r) => r[2]), [denied, fine, fine, 'Unexpected HTTP 404', denied], 'details');
            assert(rows[5][2].length > 0, 'the transport failure is described');
            // Unauthenticated: the fakes saw no credentials.
            for (const f of fakes) for (const r of f.requests) {
              assertEqual([r.method, r.headers.authorization, r.headers.cookie], ['GET', undefined, undefined], `request to ${f.host}`);
            }
            assertEqual(fakes[0].requests.map((r) => r.url).sort(), ['/api/template-service/stats', '/api/user/subscription'], 'Tarsk host paths');
            await session.exec(`${block}.scrollIntoView()`);
            await shot(session, 'advanced-health-fakes-1400');
          } finally {
            await app.close();
          }
        });
      } finally {
        for (const f of fakes) await f.close();
      }
    },
  },
];
