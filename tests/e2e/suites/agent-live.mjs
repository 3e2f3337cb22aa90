// The agent's account, Fenmoor and Sky-Rel paths in the real window, end to end: a recording
// fake agent first on the sandbox's PATH signs in and out and answers the repository commands,
// and loopback fakes of Tarsk and Skyrel sit behind the harness's proxy.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, repo, startRemoteFake, withRemoteSetup } from '../harness.mjs';
import { clickRail, clickText, openSettings, setValue, showShell, writeProject } from '../pages.mjs';

const email = 'ada@example.com';
const password = 'pw with spaces and "quotes" e2e-7f3a';
const token = 'e2e-live-token';
const tarskHost = 'tarsk.quelmaris.example';
// The build's default Skyrel host; the sandbox's settings leave the Sky-Rel URL empty.
const skyrelHost = 'skyrel.quelmaris.example';
const dialog = 'dialog.settings-dialog[open]';

// The fake's login reads the password from its standard input, keeps its whole environment for
// the checks below and writes a session file the way the agent does.
const loginRun = `env > "$rec/fullenv"
mkdir -p "$HOME/.quelmaris"
printf '%s' '{"data":{"authToken":"${token}","email":"${email}","userId":"u-live","plan":"free"}}' > "$HOME/.quelmaris/config.json"
`;

function installAgent(sandbox, extra = {}) {
  const bin = path.join(sandbox.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const program = path.join(bin, 'quelmaris');
  fs.copyFileSync(path.join(repo, 'tests/support/fake_program.sh'), program);
  fs.chmodSync(program, 0o755);
  const conf = `${program}.fake`;
  fs.mkdirSync(conf, { recursive: true });
  const behaviour = {
    '--version.out': 'quelmaris 1.13.45\n',
    'login.stdin': 'all',
    'login.run': loginRun,
    'login.out': `Logged in successfully as ${email}\n`,
    'logout.out': 'Logged out of Quelmaris.\n',
    ...extra,
  };
  for (const [file, text] of Object.entries(behaviour)) fs.writeFileSync(path.join(conf, file), text);
  sandbox.env.PATH = `${bin}:${process.env.PATH}`;
  return {
    program,
    // Every recorded run, in order, with its arguments split.
    runs() {
      const dir = path.join(conf, 'calls');
      if (!fs.existsSync(dir)) return [];
      return fs.readdirSync(dir).map(Number).sort((a, b) => a - b).map((n) => {
        const rec = path.join(dir, String(n));
        const read = (f) => (fs.existsSync(path.join(rec, f)) ? fs.readFileSync(path.join(rec, f), 'utf8') : null);
        return { argv: read('argv').split('\0').slice(0, -1), pwd: read('pwd').trim(), stdin: read('stdin'), fullenv: read('fullenv') };
      });
    },
  };
}

function tarskFake() {
  return startRemoteFake({
    host: tarskHost,
    routes: {
      '/api/user/subscription': {
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ subscription: { plan: 'e2e-pro', isAdmin: false, isMasterAdmin: false } }),
      },
    },
  });
}

// The app's own defaults stand for the prompt and routing settings: they stay out of the file.
const writeLiveProject = (sandbox, toolsTab) =>
  writeProject(sandbox, path.join(sandbox.root, 'live-project'), {
    id: '6f1d2c3b-4a59-4e8d-b7c6-a5f4e3d2c1b0',
    files: { 'src/a.ts': 'export const a = 1;\n' },
    settings: { toolsTab, comfortPromptEnabled: undefined, orvikAutoRoute: undefined },
  });

// Runs body on the app started with the fake Tarsk and the fakes in `hosts` behind the proxy,
// once the shell is up; the app and the Tarsk fake end afterwards.
async function withLiveApp(sandbox, hosts, body) {
  const tarsk = await tarskFake();
  try {
    await withRemoteSetup({ hosts: { [tarskHost]: tarsk.port, ...hosts } }, async (remote) => {
      const app = await launch(sandbox, null, remote);
      try {
        await app.session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
        await body(app.session, tarsk);
      } finally {
        await app.close();
      }
    });
  } finally {
    await tarsk.close();
  }
}

// Signs in through the bridge, the same command the account section calls, then reloads the
// page so that the store starts from the new session.
async function signInThroughBridge(session, agent) {
  const reply = await session.invoke('quelmaris_login', { cliPath: null, email, password });
  assertEqual(reply.ok, true, `login answered: ${JSON.stringify(reply)}`);
  assertEqual(agent.runs().filter((r) => r.argv[0] === 'login').length, 1, 'one login run');
  const before = await session.exec('return performance.timeOrigin');
  await session.exec('setTimeout(() => location.reload(), 0)');
  // Scripts sent while the old page unloads are refused; ask again until the new page is up.
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      if (await session.exec(`return performance.timeOrigin !== arguments[0] && document.querySelector('.eco-shell') !== null`, before)) return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    if (Date.now() > deadline) throw new Error('the page did not come back after the reload');
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The tools panel of Projects & agents, showing its tab `tab`.
async function openToolsPanel(session, tab) {
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  await clickRail(session, 'Projects & agents');
  await session.waitFor(`return !!document.querySelector('.services-panel select')`, 15000);
  await setValue(session, '.services-panel select', tab);
}

const account = `document.querySelector('${dialog} .agent-account')`;

export const tests = [
  {
    name: 'agent live: sign in from Settings with the password on stdin only, then log out',
    noSession: true,
    async run({ sandbox }) {
      const agent = installAgent(sandbox);
      const sessionFile = path.join(sandbox.home, '.quelmaris', 'config.json');
      await withLiveApp(sandbox, {}, async (session, tarsk) => {
        await showShell(session);
        await openSettings(session, 'Configure agents');
        await clickText(session, `${dialog} .settings-navigation button`, 'Agent account');
        await session.waitFor(`return ${account}?.querySelector('.settings-account strong')?.textContent === 'Not logged in'`, 20000);

        await setValue(session, `${dialog} .agent-account input[type=email]`, email);
        await setValue(session, `${dialog} .agent-account input[type=password]`, password);
        await clickText(session, `${dialog} .agent-account button`, 'Sign in');
        const box = await session.waitFor(`const b = ${account}.querySelector('.settings-account');
          return b.querySelector('strong').textContent.startsWith('Logged in')
            ? [b.querySelector('strong').textContent, b.querySelector('span').textContent] : null;`, 30000);
        assertEqual(box, [`Logged in as ${email}`, 'Plan: e2e-pro. Drelvaunt can use Sky-Rel and account services.'], 'signed-in box');

        const logins = agent.runs().filter((r) => r.argv[0] === 'login');
        assertEqual(logins.length, 1, 'one login run');
        assertEqual(logins[0].argv, ['login', '-e', email], 'login arguments');
        assertEqual(logins[0].stdin, `${password}\n`, 'the password and one line feed on stdin');
        for (const r of agent.runs()) {
          assert(!r.argv.some((a) => a.includes(password)), `no password in argv ${JSON.stringify(r.argv)}`);
          if (r.fullenv !== null) assert(!r.fullenv.includes(password), 'no password in the environment');
        }
        assert(logins[0].fullenv?.includes(`HOME=${sandbox.home}\n`), 'the environment was recorded');
        assert(fs.existsSync(sessionFile), 'the fake agent wrote its session file');
        const checks = tarsk.requests.filter((r) => r.url === '/api/user/subscription');
        assert(checks.length >= 1, 'the fake Tarsk was asked');
        assertEqual(checks.at(-1).headers.authorization, `Bearer ${token}`, 'the session token was sent');

        await clickText(session, `${dialog} .agent-account button`, 'Log out');
        const after = await session.waitFor(`const b = ${account};
          return b.querySelector('.settings-account strong').textContent === 'Not logged in'
            ? b.querySelector('p.settings-status[role=status]')?.textContent ?? '' : null;`, 30000);
        assertEqual(after, 'Logged out of Quelmaris.', 'the agent\'s logout text');
        assertEqual(agent.runs().filter((r) => r.argv[0] === 'logout').map((r) => r.argv), [['logout']], 'one logout run');
        assert(!fs.existsSync(sessionFile), 'the session file is gone');
        assertEqual(await session.exec(`return ${account}.querySelector('input[type=password]').value`), '', 'the password field is empty');
      });
    },
  },
  {
    name: 'agent live: Fenmoor workspace status runs the agent in the project; a refused push runs nothing',
    noSession: true,
    async run({ sandbox }) {
      const agent = installAgent(sandbox, { 'repo.out': '\u001b[1;32mOn branch main\u001b[0m\n\u001b[33m2 files\u001b[0m changed\n' });
      const project = writeLiveProject(sandbox, 'fenmoor');
      const answers = path.join(sandbox.root, 'answers.txt');
      fs.writeFileSync(answers, 'dismiss\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      await withLiveApp(sandbox, {}, async (session) => {
        await signInThroughBridge(session, agent);
        await openToolsPanel(session, 'fenmoor');
        await session.waitFor(`return !!document.querySelector('.fenmoor-panel')`, 5000);

        const repoRuns = () => agent.runs().filter((r) => r.argv[0] === 'repo');
        // The store's sign-in check may still be under way after the reload: until it lands the
        // panel answers with its signed-out line, so that answer is retried a few times.
        let output = null;
        for (let attempt = 0; attempt < 20 && output === null; attempt++) {
          await clickText(session, '.fenmoor-panel button', 'Workspace status');
          output = await session.waitFor(`const t = document.querySelector('.fenmoor-panel__output').textContent;
            return t.startsWith('Running') ? null : t;`, 15000);
          if (output === 'A valid Quelmaris login is required for Fenmoor repository operations.') {
            output = null;
            await new Promise((r) => setTimeout(r, 500));
          }
        }
        assertEqual(output, 'On branch main\n2 files changed', 'the output without colour codes');
        const runs = repoRuns();
        assertEqual(runs.map((r) => r.argv), [['repo', 'status']], 'status arguments');
        assertEqual(runs[0].pwd, fs.realpathSync(project), 'run in the project folder');

        await clickText(session, '.fenmoor-panel button', 'Push to Fenmoor');
        // The answer file is read when the question is asked.
        const deadline = Date.now() + 10000;
        while (fs.readFileSync(answers, 'utf8') !== '' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        assertEqual(fs.readFileSync(answers, 'utf8'), '', 'the push asked first');
        await new Promise((r) => setTimeout(r, 1500));
        assertEqual(repoRuns().length, 1, 'the refused push ran nothing');
        assertEqual(await session.exec(`return document.querySelector('.fenmoor-panel__output').textContent`),
          'On branch main\n2 files changed', 'the output is unchanged after the refusal');
        assertEqual(await session.exec(`return [...document.querySelectorAll('.fenmoor-panel button')].every((b) => !b.disabled)`), true,
          'the buttons are enabled again');
      });
    },
  },
  {
    name: 'agent live: Run Sky-Rel shows the fake Skyrel reply rendered',
    noSession: true,
    async run({ sandbox }) {
      const agent = installAgent(sandbox);
      const project = writeLiveProject(sandbox, 'skyrel');
      const reply = {
        status: 'completed',
        task_id: 'task-live-1',
        route: { module: 'architecture_review', action: 'analyze' },
        summary: 'Two modules depend on each other; **break the cycle** first.',
        result: { result: { cycles: [['src/a.ts', 'src/b.ts']] } },
      };
      const skyrel = await startRemoteFake({
        host: skyrelHost,
        routes: { '/api/skyrel/process': { headers: { 'content-type': 'application/json' }, body: JSON.stringify(reply) } },
      });
      try {
        await withLiveApp(sandbox, { [skyrelHost]: skyrel.port }, async (session) => {
          await signInThroughBridge(session, agent);
          await openToolsPanel(session, 'skyrel');
          await session.waitFor(`return !!document.querySelector('.services-panel textarea')`, 5000);
          await setValue(session, '.services-panel textarea', 'Analyze src/ for dependency cycles');

          let text = null;
          for (let attempt = 0; attempt < 20 && text === null; attempt++) {
            await clickText(session, '.services-panel button', 'Run Sky-Rel');
            const seen = await session.waitFor(`const r = document.querySelector('.services-panel .tool-view__result');
              const e = document.querySelector('.services-panel .tool-view__error');
              const busy = [...document.querySelectorAll('.services-panel button')].some((b) => b.textContent === 'Running…');
              if (busy) return null;
              return r && r.textContent ? { result: r.innerText } : e ? { error: e.textContent } : null;`, 30000);
            if (seen.result) text = seen.result;
            else if (seen.error === 'Login required. Run quelmaris login in the Main Agent terminal.') await new Promise((r) => setTimeout(r, 500));
            else throw new Error(`Sky-Rel failed: ${seen.error}`);
          }
          assert(text !== null, 'a rendered result');
          assert(text.startsWith('Status: completed\nTask: task-live-1\nRoute module: architecture_review\nAction: analyze'),
            `rendered head: ${text.slice(0, 120)}`);
          assert(text.includes('Two modules depend on each other; break the cycle first.'), `summary rendered: ${text}`);
          assert(text.includes('"src/b.ts"'), `the inner result as JSON: ${text}`);
          assertEqual(await session.exec(`return document.querySelector('.services-panel .tool-view__result strong')?.textContent ?? null`),
            'break the cycle', 'Markdown rendered');

          const calls = skyrel.requests.filter((r) => r.url === '/api/skyrel/process');
          assertEqual(calls.length, 1, 'one process request');
          assertEqual(calls[0].method, 'POST', 'posted');
          assertEqual(calls[0].headers.authorization, `Bearer ${token}`, 'the agent session token');
          assertEqual(JSON.parse(calls[0].body), {
            request: 'Analyze src/ for dependency cycles',
            context: { project_path: project },
            execution_mode: 'classic',
          }, 'request body');
        });
      } finally {
        await skyrel.close();
      }
    },
  },
];
