// The maker's service windows and quitting in the real app: a service opens once on its fake
// page and comes to the front when asked again; only the main window may quit, and quitting ends
// the app and its terminals.
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';

import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until, switchToPage } from '../harness.mjs';

const velmHost = 'account.velm.example';
const refused = { ok: false, error: 'Open this action in Drelvaunt.' };

// Top-level windows of the X server with this title.
function windowsTitled(title) {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert(tree.status === 0, `xwininfo: ${tree.stderr}`);
  return tree.stdout.split('\n').filter((l) => l.includes(`"${title}"`));
}

// Live processes whose command line is exactly argv (zombies count as ended).
function findProcess(argv) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
      if (state === 'Z' || state === 'X') continue;
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (cmdline.join('\0') === argv.join('\0')) return Number(name);
    } catch {}
  }
  return null;
}

export const tests = [
  {
    name: 'accounts: a second credits open raises the same service window, loaded once',
    noSession: true,
    async run({ sandbox }) {
      const fake = await startRemoteFake({
        host: velmHost,
        routes: {
          '/credits': { status: 200, headers: { 'content-type': 'text/html' },
            body: '<!doctype html><html><head><title>Credits</title></head><body><p>Credits</p></body></html>' },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [velmHost]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            assertEqual(await session.invoke('ecosystem_open', { product: 'credits' }), { ok: true, value: null }, 'first open');
            await until('the credits page to load', () => fake.requests.some((r) => r.url === '/credits'));
            await until('the service window', () => windowsTitled('Quelmaris Ecosystem').length === 1);
            assertEqual(await session.invoke('ecosystem_open', { product: 'credits' }), { ok: true, value: null }, 'second open');
            assertEqual(await session.invoke('ecosystem_open', { product: 'Credits' }),
              { ok: false, error: 'Unknown ecosystem destination.' }, 'ids are exact');
            await sleep(1500);
            assertEqual(fake.requests.filter((r) => r.url === '/credits').length, 1, 'one page load at the fake');
            assertEqual(windowsTitled('Quelmaris Ecosystem').length, 1, 'one service window');
          } finally {
            await app.close();
          }
        });
      } finally {
        await fake.close();
      }
    },
  },
  {
    name: 'accounts: quitting is refused to the social console and from main ends the app and its terminals',
    noSession: true,
    async run({ sandbox }) {
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const exitFile = `${sandbox.root}/exit-status`;
      const app = await launch(sandbox, exitFile);
      const tag = String(Date.now());
      const sleeper = ['sleep', `1003${tag}`];
      try {
        const { session } = app;
        await switchToPage(session, '/social/index.html');
        await session.waitFor('return !!window.__QD__', 10000);
        assertEqual(await session.invoke('ecosystem_quit'), refused, 'quit from the social console');
        await sleep(500);
        assert(!fs.existsSync(exitFile), 'the app did not end');

        await switchToPage(session, '/index.html');
        assertEqual((await session.invoke('app_version')).ok, true, 'the app still answers');
        // The account views through the real bridge, with nobody signed in anywhere.
        assertEqual(await session.invoke('ecosystem_account'), { ok: true, value: { authenticated: false } }, 'account');
        assertEqual(await session.invoke('ecosystem_wallet'),
          { ok: false, error: 'Sign in to view your Quelmaris wallet.' }, 'wallet');
        // Key order as the page sees it (WebDriver's own transfer of the value does not keep it).
        const keysOf = (cmd) => session.execAsync(
          `const [cmd, done] = arguments;
           window.__QD__.invoke(cmd, {}).then((v) => done({ keys: Object.keys(v), value: v }), (e) => done({ error: String(e) }));`,
          cmd);
        const activity = await keysOf('ecosystem_activity');
        assertEqual([activity.keys, activity.value?.runs, activity.value?.social?.running],
          [['assistant', 'media', 'runs', 'social'], [], true], `activity ${JSON.stringify(activity.error || '')}`);
        const readiness = await keysOf('ecosystem_readiness');
        assertEqual([readiness.keys, readiness.value?.platform],
          [['checkedAt', 'cliPath', 'cliVersion', 'platform', 'python', 'social', 'v4Path', 'v4Present'], 'linux'],
          `readiness ${JSON.stringify(readiness.error || '')}`);
        const spawned = await session.invoke('pty_spawn', { options: { shell: sleeper[0], args: [sleeper[1]], cols: 80, rows: 24 } });
        assert(spawned.ok, `pty_spawn: ${JSON.stringify(spawned)}`);
        await until('the terminal child', () => findProcess(sleeper));
        // The reply may be lost with the page as the process goes; the exit status says what happened.
        session.invoke('ecosystem_quit').catch(() => {});
        const status = await until('the app to end',
          () => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim(), 15000);
        assertEqual(status, '0', 'exit status');
        await until('the terminal child to end', () => !findProcess(sleeper), 5000);
      } finally {
        const left = findProcess(sleeper);
        if (left) process.kill(left, 'SIGKILL');
        await app.close();
      }
    },
  },
];
