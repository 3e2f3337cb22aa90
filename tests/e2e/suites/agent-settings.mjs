// The agent's Settings blocks in the real window: the packed agent installed from the runtime
// block with real npm, offline, into the sandbox's own npm prefix; the account section signed
// out; the service checks in Advanced; the built-in service addresses the front end shows equal
// the native defaults. Screenshots from the X server at 1400 and 960 px.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, freePort, launch, startRemoteFake, withRemoteSetup } from '../harness.mjs';
import { clickText, openSettings, saveScreenshot, showShell } from '../pages.mjs';

const dialog = 'dialog.settings-dialog[open]';

const shot = (session, name) => saveScreenshot(session, name, { images: false });

const section = (title) => `[...document.querySelectorAll('${dialog} .settings-section')].find((s) => s.querySelector('h3')?.textContent === ${JSON.stringify(title)})`;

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

// The sandbox's PATH: its npm prefix first, then the system's folders without any agent on them.
function npmSandbox(sandbox) {
  const prefix = path.join(sandbox.root, 'npm-prefix');
  fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  const dirs = (process.env.PATH || '').split(':').filter((d) => d && !fs.existsSync(path.join(d, 'quelmaris')));
  Object.assign(sandbox.env, {
    PATH: [path.join(prefix, 'bin'), ...dirs].join(':'),
    npm_config_prefix: prefix,
    npm_config_offline: 'true',
    npm_config_update_notifier: 'false',
    npm_config_fund: 'false',
    npm_config_audit: 'false',
    npm_config_cache: path.join(sandbox.root, 'npm-cache'),
  });
  return prefix;
}

export const tests = [
  {
    name: 'agent settings: the packed agent installs from the runtime block; account and checks render',
    noSession: true,
    async run({ sandbox }) {
      const prefix = npmSandbox(sandbox);
      const app = await launch(sandbox);
      const { session } = app;
      try {
        await showShell(session);
        await openSettings(session, 'Check app & runtime updates');
        const runtime = section('Agent runtime updates');
        await session.waitFor(`return [...(${runtime}?.querySelectorAll('button') ?? [])].some((b) => b.textContent === 'Install verified CLI 1.13.45')`, 20000);
        assertEqual(await session.exec(`return ${runtime}.querySelector('p.settings-status').textContent`), 'CLI not found on PATH.', 'nothing installed');

        await clickText(session, `${dialog} .agent-runtime button`, 'Install verified CLI 1.13.45');
        const detected = await session.waitFor(
          `const p = [...${runtime}.querySelectorAll('p.settings-status')].find((e) => e.textContent.startsWith('Detected CLI'));
           return p && !p.textContent.includes('bundle') ? p.textContent : null;`,
          180000,
        );
        const m = /^Detected CLI v1\.13\.45 — (.+) \(verified current\)$/.exec(detected);
        assert(m, `detected line: ${detected}`);
        assert(m[1].startsWith(prefix), `installed into the sandbox prefix: ${m[1]}`);
        assert(fs.existsSync(path.join(prefix, 'bin', 'quelmaris')), 'npm put the agent into the prefix');
        await session.waitFor(`return [...${runtime}.querySelectorAll('button')].some((b) => b.textContent === 'Repair verified CLI 1.13.45')`, 20000);
        const log = await session.exec(`return ${runtime}.querySelector('pre.settings-log').textContent`);
        assert(log.startsWith(`Installed and verified Quelmaris CLI 1.13.45 at ${m[1]}.`), `install log: ${log}`);
        assert(log.endsWith(`\nActive CLI: ${m[1]}. Terminal panes were restarted.`), `install log ends: ${log}`);
        assertEqual(await session.exec(`return ${runtime}.querySelector('p.settings-status').textContent`), 'CLI detected automatically.', 'detected');
        await checkLayout(session, 'Agent runtime updates');
        await session.exec(`${runtime}.scrollIntoView()`);
        await shot(session, 'agent-runtime-installed-1400');
        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await checkLayout(session, 'Agent runtime updates');
        await shot(session, 'agent-runtime-installed-960');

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
