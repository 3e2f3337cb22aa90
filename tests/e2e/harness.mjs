// A small WebDriver client and test runner for the real app under Xvfb. Node's fetch is the
// client; WebKitWebDriver starts the app with --automation for every session.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The suites drive the test build, which has the hooks; productBinary is what users run.
export const testBuild = path.join(repo, 'build-test');
export const appBinary = process.env.QD_E2E_APP_BINARY || path.join(testBuild, 'quelmaris-drelvaunt');
export const productBinary = path.join(repo, 'build', 'quelmaris-drelvaunt');

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// A private home for one app run. Outside the temp folder, since the runtime area refuses one there.
export function makeSandbox(name) {
  fs.mkdirSync(testBuild, { recursive: true });
  const root = fs.mkdtempSync(path.join(testBuild, `e2e-${name}-`));
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  // A temp folder of its own: the runtime area refuses a root inside the temp folder, and the
  // checkout itself may live under /tmp.
  fs.mkdirSync(path.join(root, 'tmp'), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    QUELMARIS_DRELVAUNT_CONSOLE_TO_STDOUT: '1',
    TMPDIR: path.join(root, 'tmp'),
  };
  delete env.QUELMARIS_DRELVAUNT_RUNTIME_ROOT;
  return {
    root,
    home,
    env,
    logFile: path.join(home, '.cache/Quelmaris/Drelvaunt/runtime/logs/drelvaunt.log'),
    dataDir: path.join(home, '.local/share/io.quelmaris.drelvaunt'),
    cleanup() {
      // Web processes of a closed app may still be writing their caches for a moment.
      waitForProcessesOf(home, 8000);
      try {
        fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
      } catch (e) {
        console.log(`note: could not remove ${root}: ${e.code}`);
      }
    },
  };
}

// Processes started for this sandbox carry its HOME; wait until none is left.
export function waitForProcessesOf(home, timeoutMs) {
  const marker = `HOME=${home}\0`;
  const end = Date.now() + timeoutMs;
  for (;;) {
    let alive = 0;
    for (const pid of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
      try {
        if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker)) alive++;
      } catch {}
    }
    if (alive === 0 || Date.now() > end) return alive;
    spawnSync('sleep', ['0.1']);
  }
}

export class Driver {
  constructor(env) {
    this.env = env;
  }
  async start() {
    this.port = await freePort();
    this.proc = spawn('WebKitWebDriver', [`--port=${this.port}`, '--host=127.0.0.1'], {
      env: this.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.output = '';
    this.proc.stdout.on('data', (d) => (this.output += d));
    this.proc.stderr.on('data', (d) => (this.output += d));
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`http://127.0.0.1:${this.port}/status`);
        if (r.ok) return this;
      } catch {}
      await sleep(50);
    }
    throw new Error('WebKitWebDriver did not start: ' + this.output);
  }
  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await new Promise((r) => this.proc.once('exit', r));
    }
  }
  async cmd(method, url, body) {
    if (process.env.QD_E2E_TRACE) console.log(`> ${method} ${url} ${body === undefined ? '' : JSON.stringify(body).slice(0, 120)}`);
    const r = await fetch(`http://127.0.0.1:${this.port}${url}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(j.value)}`);
    return j.value;
  }
  async newSession() {
    const v = await this.cmd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: path.join(repo, 'tests/e2e/app-wrapper.sh'), args: ['--automation'] },
        },
      },
    });
    return new Session(this, v.sessionId);
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }
  cmd(method, sub, body) {
    return this.driver.cmd(method, `/session/${this.id}${sub}`, body);
  }
  title() {
    return this.cmd('GET', '/title');
  }
  exec(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  // script receives its arguments and a done callback as the last argument.
  execAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  // Calls a command through the page's bridge; resolves to {ok, value} or {ok:false, error}.
  invoke(cmd, args) {
    return this.execAsync(
      `const [cmd, args, done] = arguments;
       window.__QD__.invoke(cmd, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      cmd,
      args ?? {},
    );
  }
  async waitFor(script, timeoutMs = 10000, ...args) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      last = await this.exec(script, ...args);
      if (last) return last;
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${script} (last: ${JSON.stringify(last)})`);
  }
  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  async findXPath(xpath) {
    const v = await this.cmd('POST', '/element', { using: 'xpath', value: xpath });
    return Object.values(v)[0];
  }
  click(el) {
    return this.cmd('POST', `/element/${el}/click`, {});
  }
  sendKeys(el, text) {
    return this.cmd('POST', `/element/${el}/value`, { text });
  }
  async delete() {
    try {
      await this.driver.cmd('DELETE', `/session/${this.id}`);
    } catch {}
  }
}

// A fresh app process on the same sandbox, as a user restarting the app would get.
export async function launch(sandbox, exitFile) {
  const driver = await new Driver({ ...sandbox.env, QD_E2E_APP: appBinary, QD_E2E_EXIT_FILE: exitFile || '' }).start();
  const session = await driver.newSession();
  await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 15000);
  return {
    driver,
    session,
    async close() {
      await session.delete();
      await driver.stop();
    },
  };
}

export function screenshot(file) {
  spawnSync('import', ['-window', 'root', file]);
}

export async function waitForFile(file, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').length > 0) return fs.readFileSync(file, 'utf8');
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + file);
}

export function assert(cond, message) {
  if (!cond) throw new Error('assertion failed: ' + message);
}

export function assertEqual(actual, expected, message) {
  if (!isDeepStrictEqual(actual, expected))
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// Runs tests one after another; each gets a fresh sandbox and, unless it opts out, an app session.
export async function runTests(tests, summaryFile) {
  let passed = 0;
  let failed = 0;
  const only = process.env.QD_E2E_ONLY;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const sandbox = makeSandbox(t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40));
    const started = Date.now();
    let driver;
    let session;
    try {
      if (t.noSession) {
        await t.run({ sandbox });
      } else {
        const exitFile = path.join(sandbox.root, 'exit-status');
        driver = await new Driver({ ...sandbox.env, QD_E2E_APP: appBinary, QD_E2E_EXIT_FILE: exitFile }).start();
        session = await driver.newSession();
        await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 15000);
        await t.run({ sandbox, driver, session, exitFile });
      }
      passed++;
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}: ${e && e.stack ? e.stack : e}`);
      if (driver) console.log(driver.output.split('\n').slice(-30).join('\n'));
      try {
        screenshot(path.join(testBuild, `e2e-failure-${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`));
      } catch {}
    } finally {
      if (session) await session.delete();
      if (driver) await driver.stop();
      if (!process.env.QD_E2E_KEEP) sandbox.cleanup();
    }
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  if (summaryFile) fs.writeFileSync(summaryFile, JSON.stringify({ passed, failed }));
  return failed === 0;
}
