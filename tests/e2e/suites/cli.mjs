// The command-line agent through the real bridge: a recording fake agent first on the sandbox's
// PATH is what detection finds, the packed agent package lies beside the executable, and the
// social console, which shows remotely relayed content, is refused before anything runs. A
// product build packs an agent package only when it is given one, and its .deb carries just that.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';

import { appBinary, assert, assertEqual, launch, repo, sleep, startRemoteFake, withRemoteSetup, switchToPage } from '../harness.mjs';

// The same recording stand-in the native tests install (tests/support/fake_program.sh).
function installFake(bin, name, behaviour) {
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, name);
  fs.copyFileSync(path.join(repo, 'tests/support/fake_program.sh'), program);
  fs.chmodSync(program, 0o755);
  const conf = `${program}.fake`;
  fs.mkdirSync(conf, { recursive: true });
  for (const [file, text] of Object.entries(behaviour)) fs.writeFileSync(path.join(conf, file), text);
  return {
    program,
    calls() {
      const dir = path.join(conf, 'calls');
      return fs.existsSync(dir) ? fs.readdirSync(dir).length : 0;
    },
  };
}

const refused = { ok: false, error: 'Open this action in Drelvaunt.' };

function run(program, args, env = {}) {
  const r = spawnSync(program, args, { cwd: repo, encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 64 << 20 });
  return { status: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '', text: `${r.stdout}\n${r.stderr}` };
}

// scripts/package on a product tree, made in a folder of the test's own (other tests package the
// same tree side by side): the .deb's path and its member list.
function packageTree(tree, out) {
  const made = run(path.join(repo, 'scripts/package'), [], { SKIP_UI_BUILD: '1', QD_PACKAGE_TREE: tree, QD_PACKAGE_OUT: out });
  assertEqual(made.status, 0, `scripts/package ${tree}: ${made.stderr.slice(-2000)}`);
  const deb = made.stdout.trim().split('\n').at(-1);
  const list = run('dpkg-deb', ['-c', deb]);
  assertEqual(list.status, 0, `dpkg-deb -c ${deb}`);
  return { deb, members: list.stdout.split('\n').map((l) => l.split(/\s+/).at(-1)).filter(Boolean) };
}

// The compiler cache and linker, as scripts/build uses them: a tree beside build/ reuses its objects.
const buildTools = (tree) => run(path.join(repo, 'scripts/build-tools'), ['--tree', tree]).stdout.split('\n').filter(Boolean);
// The build's default Tarsk host (QD_TARSK_ORIGIN).
const tarskHost = 'tarsk.quelmaris.example';

export const tests = [
  {
    name: 'cli: main detects the fake agent and the packed package; the social console is refused',
    noSession: true,
    async run({ sandbox }) {
      const bin = path.join(sandbox.root, 'bin');
      const agent = installFake(bin, 'quelmaris', { '--version.out': 'quelmaris 1.13.45\n' });
      const npm = installFake(bin, 'npm', {});
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/index.html');
        assertEqual(await session.invoke('detect_quelmaris_cli', { refresh: true }), { ok: true, value: agent.program },
          'detected path');
        // The test build packs the stand-in under a name and version of its own.
        const packagePath = path.join(path.dirname(fs.realpathSync(appBinary)), 'resources', 'quelmaris-drelvaunt-test-agent-0.0.0.tgz');
        assert(fs.existsSync(packagePath), `the build packed ${packagePath}`);
        assertEqual(await session.invoke('get_bundled_cli_status'), {
          ok: true,
          value: {
            version: '0.0.0', available: true, installed: true, installedVersion: '1.13.45',
            installedPath: agent.program, current: false, packagePath,
          },
        }, 'package status');

        const probes = agent.calls();
        assert(probes >= 1, 'the fake answered the probe');
        await switchToPage(session, '/social/index.html');
        for (const [name, args] of [
          ['detect_quelmaris_cli', { refresh: true }],
          ['get_bundled_cli_status', {}],
          ['install_bundled_cli', {}],
          ['run_fenmoor_repo_command', { cliPath: agent.program, action: 'status', rootPath: sandbox.home,
            repositoryName: null, visibility: null }],
        ]) {
          assertEqual(await session.invoke(name, args), refused, `${name} from the social console`);
        }
        assertEqual(agent.calls(), probes, 'the agent never ran for the social console');
        assertEqual(npm.calls(), 0, 'npm never ran');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'cli: a product build packs an agent package only when given one, checked at configure and in its .deb',
    long: true,
    noSession: true,
    async run({ sandbox }) {
      // The product tree build/, given nothing: its .deb holds no agent package.
      const plain = packageTree(path.join(repo, 'build'), path.join(sandbox.root, 'package-plain'));
      assertEqual(plain.members.filter((m) => m.endsWith('.tgz')), [], `agent packages in ${plain.deb}`);

      // A package to give, kept in the test tree so that a later configure of the tree still finds it.
      const input = path.join(path.dirname(appBinary), 'packed-agent-input');
      fs.rmSync(input, { recursive: true, force: true });
      fs.mkdirSync(input, { recursive: true });
      const packed = run('npm', ['pack', path.join(repo, 'resources/quelmaris-cli'), '--pack-destination', input, '--silent'],
        { npm_config_offline: 'true', npm_config_update_notifier: 'false', npm_config_cache: path.join(sandbox.root, 'npm-cache') });
      assertEqual(packed.status, 0, `npm pack: ${packed.stderr}`);
      const name = 'quelmaris-drelvaunt-test-agent-0.0.0.tgz';
      const given = path.join(input, name);
      const digest = crypto.createHash('sha256').update(fs.readFileSync(given)).digest('hex');

      // A digest that is not the file's stops configure.
      const wrong = 'ab'.repeat(32);
      const bad = run('cmake', ['-S', repo, '-B', path.join(sandbox.root, 'bad-tree'), '-DQD_TEST_HOOKS=OFF',
        `-DQD_BUNDLED_CLI_PACKAGE=${given}`, `-DQD_BUNDLED_CLI_SHA256=${wrong}`]);
      assert(bad.status !== 0, 'configure with a wrong digest failed');
      assert(bad.text.replace(/\s+/g, ' ').includes(`QD_BUNDLED_CLI_SHA256 (${wrong}) is not the SHA-256 of ${given} (${digest})`),
        `configure names both digests: ${bad.stderr.slice(-1500)}`);

      // The right one: the product packs exactly that file, where the installed program looks.
      const tree = path.join(repo, 'build-packed-agent');
      const configured = run('cmake', ['-S', repo, '-B', tree, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', '-DQD_TEST_HOOKS=OFF',
        `-DQD_BUNDLED_CLI_PACKAGE=${given}`, `-DQD_BUNDLED_CLI_SHA256=${digest.toUpperCase()}`, ...buildTools(tree)]);
      assertEqual(configured.status, 0, `configure: ${configured.stderr.slice(-2000)}`);
      // As many jobs as the machine has: most files come from the compiler cache, the rest is the test's longest wait.
      const built = run('cmake', ['--build', tree, `-j${os.cpus().length}`, '--target', 'quelmaris-drelvaunt']);
      assertEqual(built.status, 0, `build: ${built.text.slice(-3000)}`);
      const withAgent = packageTree(tree, path.join(sandbox.root, 'package-with-agent'));
      assertEqual(withAgent.members.filter((m) => m.endsWith('.tgz')), [`./usr/lib/quelmaris-drelvaunt/resources/${name}`],
        `agent packages in ${withAgent.deb}`);

      // That program offers the install of what it packed.
      const app = await launch(sandbox, null, null, path.join(tree, 'quelmaris-drelvaunt'));
      try {
        await switchToPage(app.session, '/index.html');
        assertEqual(await app.session.invoke('get_bundled_cli_status'), {
          ok: true,
          value: {
            version: '0.0.0', available: true, installed: false, installedVersion: null, installedPath: null,
            current: false, packagePath: path.join(tree, 'resources', name),
          },
        }, 'package status of the build given a package');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'cli: the account status is verified against a fake Tarsk through the proxy; refused for the social console',
    noSession: true,
    async run({ sandbox }) {
      const bin = path.join(sandbox.root, 'bin');
      installFake(bin, 'quelmaris', { '--version.out': 'quelmaris 1.13.45\n' });
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const sessionFile = path.join(sandbox.home, '.quelmaris', 'config.json');
      fs.mkdirSync(path.dirname(sessionFile), { recursive: true });
      fs.writeFileSync(sessionFile, JSON.stringify({ data: { authToken: 'e2e-token', email: 'ada@example.com', userId: 'u-1', plan: 'free' } }));
      const fake = await startRemoteFake({
        host: tarskHost,
        routes: {
          '/api/user/subscription': {
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ subscription: { plan: 'e2e-pro', isAdmin: false, isMasterAdmin: false } }),
          },
          '/api/user/quelcoin/balance': { headers: { 'content-type': 'application/json' }, body: '{"balance":42}' },
          '/api/user/quelcoin/transactions': { headers: { 'content-type': 'application/json' }, body: '{"items":[]}' },
          '/api/user/cloud-access/status': { headers: { 'content-type': 'application/json' }, body: '{"active":true}' },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [tarskHost]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await switchToPage(session, '/index.html');
            // Serialised in the page: WebDriver's own answer does not keep the keys' order.
            const text = await session.execAsync(`const done = arguments[0];
              window.__QD__.invoke('quelmaris_auth_status', { verify: true, cliPath: null })
                .then((v) => done(JSON.stringify({ ok: true, value: v })), (e) => done(JSON.stringify({ ok: false, error: e })));`);
            const status = JSON.parse(text);
            assertEqual(status.ok, true, `status answered: ${text}`);
            assertEqual(Object.keys(status.value), ['cliInstalled', 'hasToken', 'authenticated', 'email', 'userId', 'plan',
              'isAdmin', 'isMasterAdmin', 'apiUrl', 'modelsApiUrl', 'message'], 'key order');
            assertEqual([status.value.cliInstalled, status.value.hasToken, status.value.authenticated], [true, true, true], 'signed in');
            assertEqual(status.value.plan, 'e2e-pro', 'plan from the fake');
            assertEqual(status.value.message, 'Logged in as ada@example.com', 'message');
            const checks = fake.requests.filter((r) => r.url === '/api/user/subscription');
            assert(checks.length >= 1, 'the fake was asked');
            assertEqual(checks.at(-1).headers.authorization, 'Bearer e2e-token', 'bearer token');
            assertEqual(checks.at(-1).headers.cookie, 'quelmaris-auth-token=e2e-token', 'cookie');

            // Without a Velm session the wallet falls back on the agent's token, through the proxy.
            const wallet = await session.invoke('ecosystem_wallet', {});
            assertEqual(wallet.ok, true, `wallet answered: ${JSON.stringify(wallet)}`);
            assertEqual(wallet.value.balance, { balance: 42 }, 'balance from the fake');
            const walletCall = fake.requests.find((r) => r.url === '/api/user/quelcoin/balance');
            assertEqual(walletCall.headers.authorization, 'Bearer e2e-token', 'the wallet sent the agent token');

            await switchToPage(session, '/social/index.html');
            // The main page's own account and wallet polls may still have a request on its way
            // when it is left: count from when those have landed.
            await sleep(1500);
            const asked = fake.requests.length;
            for (const [name, args] of [
              ['quelmaris_auth_status', { verify: true, cliPath: null }],
              ['quelmaris_auth_token', {}],
              ['quelmaris_http_proxy', { method: 'GET', url: `https://${tarskHost}/api/user/subscription`, token: 'e2e-token', body: null }],
              ['quelmaris_logout', { cliPath: null }],
            ]) {
              assertEqual(await session.invoke(name, args), refused, `${name} from the social console`);
            }
            assertEqual(fake.requests.length, asked, 'the social console reached nothing');
            assert(fs.existsSync(sessionFile), 'the session file is still there');
          } finally {
            await app.close();
          }
        });
      } finally {
        await fake.close();
      }
    },
  },
];
