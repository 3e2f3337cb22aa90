// The ecosystem pages in the real app against a fake Velm service: the account, credits and
// transactions from the fake wallet, disconnecting, a local run on the Activity page, an Apps card
// opening its service window once, and quitting only after the question was accepted.
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';

import { assert, assertEqual, launch, screenshot, sleep, startRemoteFake, withRemoteSetup } from '../harness.mjs';

const velmHost = 'account.velm.example';
const json = (value) => ({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify(value) });
const page = '<!doctype html><html><head><title>Velm</title></head><body><p>Velm</p></body></html>';

const userinfo = { sub: 'velm-user-1', email: 'ada@velm.example', name: 'Ada', subscription_plan: 'studio' };
const wallet = {
  balance: { balance: 12345, purchasedBalance: '2345', subscriptionBalance: '10000' },
  historyAvailable: true,
  history: {
    transactions: [
      { id: 't1', description: 'Credit top-up', created_at: '2026-12-01 10:00', amount: 500 },
      { id: 't2', description: 'Video render', created_at: '2026-12-02 11:00', amount: -25 },
    ],
  },
};

function windowsTitled(title) {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert(tree.status === 0, `xwininfo: ${tree.stderr}`);
  return tree.stdout.split('\n').filter((l) => l.includes(`"${title}"`));
}

// A Velm session in the vault, as a finished sign-in leaves it.
function storeVelmSession(env, token) {
  const stored = spawnSync(
    'secret-tool',
    ['store', '--label=Velm session', 'xdg:schema', 'io.quelmaris.drelvaunt.Secret',
      'service', 'io.quelmaris.drelvaunt.account', 'account', 'velm-session'],
    { input: token, encoding: 'utf8', env },
  );
  assert(stored.status === 0, `secret-tool store: ${stored.stderr}`);
}

// A page of the navigation rail.
const openPage = (session, label) =>
  session.exec(
    `const b = [...document.querySelectorAll('.eco-rail button')].find((x) => x.title === arguments[0] || x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    label,
  );

const clickButton = (session, label) =>
  session.exec(
    `const b = [...document.querySelectorAll('main button')].find((x) => x.textContent.trim() === arguments[0]);
     if (!b) return false; b.click(); return true;`,
    label,
  );

const text = (session, css) => session.exec(`return document.querySelector(arguments[0])?.textContent ?? null`, css);

async function waitText(session, css, expected, timeoutMs = 15000) {
  try {
    await session.waitFor(`return document.querySelector(arguments[0])?.textContent === arguments[1]`, timeoutMs, css, expected);
  } catch {
    const seen = await text(session, css);
    const notice = (await text(session, '.eco-notice')) ?? (await session.exec('return document.body.innerText.slice(0, 300)'));
    const where = await session.exec('return document.querySelector(".eco-breadcrumb")?.textContent ?? JSON.stringify(window.__pageErrors ?? [])');
    throw new Error(`${where}: ${css}: expected ${JSON.stringify(expected)}, saw ${JSON.stringify(seen)} (notice ${JSON.stringify(notice)})`);
  }
}

// Screenshots at both widths, only when a folder for them is named.
async function shots(session, dir, name) {
  if (!dir) return;
  for (const width of [1400, 960]) {
    await session.cmd('POST', '/window/rect', { width, height: 900 });
    await sleep(400);
    screenshot(`${dir}/${name}-${width}.png`);
  }
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
}

export const tests = [
  {
    name: 'ecosystem-ui: account, credits, activity and apps from the fake Velm; disconnect and quit',
    noSession: true,
    async run({ sandbox }) {
      const velm = await startRemoteFake({
        host: velmHost,
        handler(req, res) {
          const route = {
            '/api/browser-sso/userinfo': json(userinfo),
            '/api/browser-sso/drelvaunt-wallet': json(wallet),
          }[req.url.split('?')[0]] ?? { status: 200, headers: { 'content-type': 'text/html' }, body: page };
          res.writeHead(route.status, route.headers);
          res.end(route.body);
        },
      });
      const shotDir = process.env.QD_E2E_SHOTS || '';
      if (shotDir) fs.mkdirSync(shotDir, { recursive: true });
      const answers = `${sandbox.root}/dialog-answers`;
      fs.writeFileSync(answers, 'cancel\naccept\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      // An English user's locale, so the balance has English digit grouping.
      sandbox.env.LANG = 'en_US.UTF-8';
      sandbox.env.LANGUAGE = 'en_US';
      const exitFile = `${sandbox.root}/exit-status`;
      try {
        await withRemoteSetup({ hosts: { [velmHost]: velm.port } }, async (remote) => {
          storeVelmSession({ ...process.env, ...sandbox.env }, 'velm-token-e2e');
          // A run left running by an earlier session of the app.
          fs.mkdirSync(`${sandbox.dataDir}/activity`, { recursive: true });
          fs.writeFileSync(`${sandbox.dataDir}/activity/runs.json`, JSON.stringify([
            { id: '0b6e7f10-2c3d-4a5b-9c8d-7e6f5a4b3c2d', title: 'Build the release', workspace: '/home/u/beta',
              status: 'running', summary: 'Compiling', updatedAt: 1765000000000, session: 'f3e2d1c0-b9a8-4765-8432-10fedcba9876' },
            // Names from a project's folder and an agent's title, shown as what they are.
            { id: '1c7d8e20-3d4e-4b6c-8d9e-8f7a6b5c4d3e', title: 'Notes\u202etxt.exe', workspace: '/home/u/\u001b[31mred',
              status: 'complete', summary: 'Done', updatedAt: 1764000000000, session: '' },
          ], null, 2));
          const app = await launch(sandbox, exitFile, remote);
          try {
            const { session } = app;
            await session.exec(`window.__pageErrors = [];
              window.addEventListener('error', (e) => window.__pageErrors.push(String(e.error?.stack ?? e.message)));
              window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String(e.reason)));`);
            const run = { id: '6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b', title: 'Refactor the parser', workspace: '/home/u/alpha', status: 'failed', summary: 'Tests failed after the change' };
            assertEqual(await session.invoke('record_local_run', { run }), { ok: true, value: null }, 'record a run');

            // Settings page: the account and the wallet of the fake.
            assert(await openPage(session, 'Settings'), 'the Settings button');
            await waitText(session, '.eco-account-button', 'ada@velm.example');
            await waitText(session, '.eco-balance', '12,345');
            const accountText = await text(session, '.eco-account-panels');
            assert(accountText.includes('Velm plan: studio'), `plan line: ${accountText}`);
            assert(accountText.includes('2345 purchased · 10000 subscription credits'), `credit line: ${accountText}`);
            const rows = await session.exec(`return [...document.querySelectorAll('.eco-transactions li')].map((li) => li.textContent)`);
            assertEqual(rows, ['Credit top-up2026-12-01 10:00+500 credits', 'Video render2026-12-02 11:00-25 credits'], 'transactions');
            assert(velm.requests.some((r) => r.url === '/api/browser-sso/drelvaunt-wallet' && r.headers.authorization === 'Bearer velm-token-e2e'),
              'the wallet asked with the stored session');
            await shots(session, shotDir, 'settings-account');

            // Activity page: the recorded run.
            assert(await openPage(session, 'Activity'), 'the Activity button');
            await session.waitFor(`return [...document.querySelectorAll('.eco-activity-item h3')].some((h) => h.textContent === 'Refactor the parser')`, 15000);
            const runText = await session.exec(`return [...document.querySelectorAll('.eco-activity-item')].find((a) => a.textContent.includes('Refactor the parser')).textContent`);
            assert(runText.includes('failed') && runText.includes('Tests failed after the change'), `run: ${runText}`);
            const earlier = await session.exec(`return [...document.querySelectorAll('.eco-activity-item')].find((a) => a.textContent.includes('Build the release'))?.textContent ?? ''`);
            assert(earlier.includes('interrupted') && earlier.includes('The previous application session ended.'), `earlier run: ${earlier}`);
            const odd = await session.exec(`return [...document.querySelectorAll('.eco-activity-item')].find((a) => a.textContent.includes('Notes'))?.textContent ?? ''`);
            assert(odd.includes('Notes\\u202etxt.exe') && odd.includes('/home/u/\\x1b[31mred') && !/[\u001b\u202e]/.test(odd), `names shown: ${JSON.stringify(odd)}`);
            await shots(session, shotDir, 'activity');

            // Apps page: one card opens its window once.
            assert(await openPage(session, 'Apps'), 'the Apps button');
            await session.waitFor(`return document.querySelectorAll('.eco-apps-page .eco-card').length === 6`, 10000);
            await shots(session, shotDir, 'apps');
            const rootLoads = () => velm.requests.filter((r) => r.url === '/').length;
            assert(await clickButton(session, 'Open User Velm ↗'), 'the Velm card');
            for (let i = 0; i < 100 && rootLoads() === 0; i++) await sleep(100);
            assertEqual(rootLoads(), 1, 'the service page loaded');
            assert(await clickButton(session, 'Open User Velm ↗'), 'the Velm card again');
            await sleep(1500);
            assertEqual(rootLoads(), 1, 'one page load at the fake');
            assertEqual(windowsTitled('Quelmaris Ecosystem').length, 1, 'one service window');

            // Disconnect: signed out and no wallet at once.
            assert(await openPage(session, 'Settings'), 'the Settings button');
            await session.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Disconnect Velm account')`, 10000);
            assert(await clickButton(session, 'Disconnect Velm account'), 'disconnect');
            await waitText(session, '.eco-balance', '—');
            await session.waitFor(`return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Sign in to Quelmaris')`, 10000);
            assertEqual(await text(session, '.eco-account-button'), 'Sign in', 'top bar after disconnect');
            assertEqual(await session.invoke('ecosystem_account'), { ok: true, value: { authenticated: false } }, 'account after disconnect');
            await shots(session, shotDir, 'settings-signed-out');

            // Quit: refused first, then accepted.
            assert(await clickButton(session, 'Quit Drelvaunt'), 'quit once');
            for (let i = 0; i < 50 && fs.readFileSync(answers, 'utf8') !== 'accept\n'; i++) await sleep(100);
            assertEqual(fs.readFileSync(answers, 'utf8'), 'accept\n', 'the first question was asked');
            await sleep(1000);
            assert(!fs.existsSync(exitFile), 'a refused question keeps the app');
            assertEqual((await session.invoke('app_version')).ok, true, 'the app still answers');
            await clickButton(session, 'Quit Drelvaunt').catch(() => {});
            const end = Date.now() + 15000;
            while (Date.now() < end && !(fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim())) await sleep(100);
            assertEqual(fs.existsSync(exitFile) ? fs.readFileSync(exitFile, 'utf8').trim() : null, '0', 'exit status');
          } finally {
            await app.close();
          }
        });
      } finally {
        await velm.close();
      }
    },
  },
];
