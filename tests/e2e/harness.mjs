// A small WebDriver client and test runner for the real app under Xvfb. Node's fetch is the
// client; WebKitWebDriver starts the app with --automation for every session.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import util, { isDeepStrictEqual } from 'node:util';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The suites drive the test build, which has the hooks; productBinary is what users run.
export const testBuild = path.join(repo, 'build-test');
export const appBinary = process.env.QD_E2E_APP_BINARY || path.join(testBuild, 'quelmaris-drelvaunt');
export const productBinary = process.env.QD_E2E_PRODUCT_BINARY || path.join(repo, 'build', 'quelmaris-drelvaunt');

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
  // wrap: a command the driver runs under (withRemoteSetup's namespace), or nothing.
  constructor(env, wrap = []) {
    this.env = env;
    this.wrap = wrap;
  }
  async start() {
    this.port = await freePort();
    const command = [...this.wrap, 'WebKitWebDriver', `--port=${this.port}`, '--host=127.0.0.1'];
    this.proc = spawn(command[0], command.slice(1), {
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
    // A driver ended by a signal has no exit code but a signal code; a second stop must not wait
    // for an exit that has already come.
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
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

// A fresh app process on the same sandbox, as a user restarting the app would get. With a
// remote setup (withRemoteSetup's argument), driver and app run inside its namespace. binary: the
// program to start instead of the test build (the product, or a wrapper around one).
export async function launch(sandbox, exitFile, remote, binary = appBinary) {
  const env = { ...sandbox.env, ...(remote ? remote.vars : {}), QD_E2E_APP: binary, QD_E2E_EXIT_FILE: exitFile || '' };
  const driver = await new Driver(env, remote ? remote.wrap : []).start();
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

// Every regular file under dir, skipping what vanishes while it is walked (web caches).
export function filesUnder(dir) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? filesUnder(p) : e.isFile() ? [p] : [];
  });
}

// The secret the run's keyring holds for service and account, or null.
export function vaultSecret(service, account) {
  const r = spawnSync('secret-tool', ['lookup', 'service', service, 'account', account], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}

// Polls fn until it answers something truthy, and answers that.
export async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Makes the WebDriver session's current window the one showing pathname.
export async function switchToPage(session, pathname) {
  for (const h of await session.cmd('GET', '/window/handles')) {
    await session.cmd('POST', '/window', { handle: h });
    if ((await session.exec('return location.pathname')) === pathname) return h;
  }
  throw new Error(`no window shows ${pathname}`);
}

export function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Focus and iconify need a window manager; Xvfb has none of its own.
export async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await until('the window manager', () => {
    const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
    return r.status === 0 && r.stdout.includes('window id');
  });
  return {
    async stop() {
      if (wm.exitCode !== null) return;
      const gone = new Promise((r) => wm.once('exit', r));
      wm.kill('SIGTERM');
      await gone;
    },
  };
}

export function assert(cond, message) {
  if (!cond) throw new Error('assertion failed: ' + message);
}

export function assertEqual(actual, expected, message) {
  if (!isDeepStrictEqual(actual, expected))
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// The keyring belongs to the whole run, not to a sandbox: what one test signed in to or saved
// would otherwise be there for the next. Every entry of the app's vault services goes first.
const appVaultServices = ['io.quelmaris.drelvaunt.byok', 'io.quelmaris.drelvaunt.account'];
function clearAppVault() {
  for (const service of appVaultServices) spawnSync('secret-tool', ['clear', 'service', service], { stdio: 'ignore' });
}

// Runs one test in a fresh sandbox with a vault without the app's entries and, unless it opts
// out, an app session. Prints its "ok"/"FAIL" line; answers whether it passed.
async function runOne(t) {
  const sandbox = makeSandbox(t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40));
  clearAppVault();
  const started = Date.now();
  let driver;
  let session;
  let ok = false;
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
    ok = true;
    console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
  } catch (e) {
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
  return ok;
}

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

function finish(passed, failed, summaryFile) {
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  if (summaryFile) fs.writeFileSync(summaryFile, JSON.stringify({ passed, failed }));
  return failed === 0;
}

// Runs the tests, each as runOne does. With --shards N (or QD_E2E_SHARDS) they are shared out
// among N workers, each with a display, a D-Bus session and a keyring of its own; otherwise they
// run one after another in this process's session.
export async function runTests(tests, summaryFile) {
  const only = process.env.QD_E2E_ONLY;
  // --timed skip leaves out the tests marked `timed`, --timed only runs just those.
  const timed = argValue('--timed');
  const selected = tests
    .map((t, index) => ({ t, index }))
    .filter(({ t }) => (!only || t.name.includes(only)) && (timed !== 'skip' || !t.timed) && (timed !== 'only' || t.timed));
  const workerQueue = argValue('--worker');
  if (workerQueue) return runWorker(tests, workerQueue);
  const shards = Number(argValue('--shards') || process.env.QD_E2E_SHARDS || 1);
  if (Number.isInteger(shards) && shards > 1 && selected.length > 1) {
    return runSharded(tests, selected, shards, summaryFile);
  }
  let passed = 0;
  let failed = 0;
  for (const { t } of selected) {
    if (await runOne(t)) passed++;
    else failed++;
  }
  return finish(passed, failed, summaryFile);
}

// ---- Shards ----
// The workers share one queue folder: a test belongs to the worker that creates its claim file
// first, so a worker that is done takes the next test and no test runs twice. Tests are handed out
// in the suites' order, those marked `long` first.
async function runWorker(tests, queue) {
  const order = JSON.parse(fs.readFileSync(path.join(queue, 'order.json'), 'utf8'));
  const names = JSON.parse(fs.readFileSync(path.join(queue, 'names.json'), 'utf8'));
  const log = console.log;
  for (const index of order) {
    const t = tests[index];
    // The worker must see the same list as the one that made the queue, or it would run another test.
    if (!t || t.name !== names[index]) {
      log(`FAIL e2e worker: test ${index} is ${t ? JSON.stringify(t.name) : 'missing'} here, ${JSON.stringify(names[index])} in the queue`);
      return false;
    }
    try {
      fs.writeFileSync(path.join(queue, 'claims', String(index)), String(process.pid), { flag: 'wx' });
    } catch {
      continue;  // another worker has it
    }
    // What the test prints is kept with its result, so that the shards' outputs do not interleave.
    const lines = [];
    console.log = (...args) => lines.push(args.map((a) => (typeof a === 'string' ? a : util.inspect(a))).join(' '));
    let ok = false;
    try {
      ok = await runOne(t);
    } finally {
      console.log = log;
    }
    const file = path.join(queue, 'results', String(index));
    fs.writeFileSync(`${file}.tmp`, JSON.stringify({ ok, output: lines.join('\n') }));
    fs.renameSync(`${file}.tmp`, `${file}.json`);
  }
  return true;
}

// An X server on a display number it picks itself, so that servers started at the same moment
// (by shards, or by other runs on the machine) never race for one number.
export async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let errors = '';
  server.stderr.on('data', (d) => (errors += d));
  const display = await new Promise((resolve, reject) => {
    let out = '';
    server.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    server.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it named its display: ${errors.slice(-2000)}`)));
    server.once('error', reject);
  });
  return {
    display,
    async stop() {
      if (server.exitCode !== null || server.signalCode !== null) return;
      const gone = new Promise((r) => server.once('exit', r));
      server.kill('SIGTERM');
      await gone;
    },
  };
}

async function runQueue(tests, selected, shards) {
  const queue = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-e2e-queue-'));
  fs.mkdirSync(path.join(queue, 'claims'));
  fs.mkdirSync(path.join(queue, 'results'));
  // The tests marked `long` (a build, a package, a flood of output) go out first: started last,
  // one of them would keep its worker busy long after the others have run out of tests.
  const order = [...selected.filter(({ t }) => t.long), ...selected.filter(({ t }) => !t.long)];
  fs.writeFileSync(path.join(queue, 'order.json'), JSON.stringify(order.map(({ index }) => index)));
  fs.writeFileSync(path.join(queue, 'names.json'), JSON.stringify(tests.map((t) => t.name)));
  const withSession = path.join(repo, 'tests/support/with-session');
  const displays = [];
  const workers = [];
  let passed = 0;
  let failed = 0;
  const reported = new Set();
  // Prints each finished test's output whole, in the order they finish.
  const collect = () => {
    for (const { index } of selected) {
      if (reported.has(index)) continue;
      const file = path.join(queue, 'results', `${index}.json`);
      if (!fs.existsSync(file)) continue;
      reported.add(index);
      const r = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (r.output) console.log(r.output);
      if (r.ok) passed++;
      else failed++;
    }
  };
  try {
    for (let k = 0; k < shards; k++) {
      const x = await startDisplay();
      displays.push(x);
      // QD_IN_SESSION is cleared so that each worker gets a D-Bus session and keyring of its own.
      const child = spawn(withSession, [process.execPath, process.argv[1], '--worker', queue],
        { env: { ...process.env, DISPLAY: x.display, QD_IN_SESSION: '', QD_E2E_SHARDS: '' }, stdio: ['ignore', 'inherit', 'inherit'] });
      workers.push({ shard: k + 1, display: x.display, exit: new Promise((r) => child.once('close', (code, signal) => r(signal || code))) });
    }
    const ends = await (async () => {
      const all = Promise.all(workers.map((w) => w.exit));
      let done = false;
      all.then(() => (done = true));
      while (!done) {
        collect();
        await sleep(200);
      }
      return all;
    })();
    collect();
    workers.forEach((w, i) => {
      if (ends[i] !== 0) console.log(`FAIL e2e shard ${w.shard} (display ${w.display}) ended with ${ends[i]}`);
    });
    // A test claimed by a worker that died, or never claimed at all, did not pass.
    for (const { t, index } of selected) {
      if (reported.has(index)) continue;
      const claimed = fs.existsSync(path.join(queue, 'claims', String(index)));
      console.log(`FAIL ${t.name}: ${claimed ? 'its shard ended before the test did' : 'no shard ran it'}`);
      failed++;
    }
    if (ends.some((e) => e !== 0) && failed === 0) failed++;
  } finally {
    for (const x of displays) await x.stop();
    fs.rmSync(queue, { recursive: true, force: true });
  }
  return { passed, failed };
}

// Tests marked `timed` hold the app to a bound in milliseconds; they run after the others, one at a
// time in one worker, so that what the other shards load onto the machine does not move their
// figures.
async function runSharded(tests, selected, shards, summaryFile) {
  const together = selected.filter(({ t }) => !t.timed);
  const timed = selected.filter(({ t }) => t.timed);
  let passed = 0;
  let failed = 0;
  for (const [part, workers] of [[together, Math.min(shards, together.length)], [timed, 1]]) {
    if (!part.length) continue;
    const r = await runQueue(tests, part, workers);
    passed += r.passed;
    failed += r.failed;
  }
  return finish(passed, failed, summaryFile);
}

// ---- Remote services: fakes under their real names, reached through a loopback proxy ----
// One test root for the whole run, made by make_test_certs of the build under test. Fakes are
// loopback HTTPS servers with certificates from it; withRemoteSetup runs the driver and the app
// in a mount namespace of their own where the system CA bundle has the test root added, with
// https_proxy naming a CONNECT proxy that knows only the configured names. Host names, ports
// and certificate checks stay real, and the product holds no test code for any of it.
export const certTool = path.join(path.dirname(appBinary), 'tests', 'make_test_certs');
export const netFetchTool = path.join(path.dirname(appBinary), 'tests', 'net_fetch');
const systemBundle = '/etc/ssl/certs/ca-certificates.crt';
let certDir = null;

// PEM texts of the test root and of a server certificate for `host` (and 127.0.0.1).
export function remoteCertificate(host) {
  if (!certDir) {
    certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-e2e-ca-'));
    process.on('exit', () => fs.rmSync(certDir, { recursive: true, force: true }));
  }
  const certFile = path.join(certDir, `${host}.pem`);
  if (!fs.existsSync(certFile)) {
    const made = spawnSync(certTool, [certDir, host], { encoding: 'utf8' });
    if (made.status !== 0) throw new Error(`${certTool} failed: ${made.stderr || made.error}`);
  }
  return {
    ca: fs.readFileSync(path.join(certDir, 'ca.pem'), 'utf8'),
    cert: fs.readFileSync(certFile, 'utf8'),
    key: fs.readFileSync(path.join(certDir, `${host}-key.pem`), 'utf8'),
  };
}

// An HTTPS fake for `host` on 127.0.0.1. routes maps a path (without query) to
// { status, headers, body }; handler(req, res, body), when given, answers everything instead.
// Every request is logged first as { method, url, host, headers, body }.
export async function startRemoteFake({ host, routes = {}, handler }) {
  const { cert, key } = remoteCertificate(host);
  const requests = [];
  const sockets = new Set();
  const server = https.createServer({ cert, key }, (req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, host: req.headers.host, headers: req.headers, body });
      if (handler) return handler(req, res, body);
      const route = routes[req.url.split('?')[0]];
      if (!route) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        return res.end('no route');
      }
      res.writeHead(route.status || 200, route.headers || {});
      res.end(route.body || '');
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    host,
    port: server.address().port,
    requests,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// A loopback proxy that only tunnels: CONNECT to a configured name goes to its port on
// 127.0.0.1; every other name, and every request that is not a CONNECT, is refused. Each
// request is recorded as { method, target, tunnelled }.
export async function startConnectProxy(hosts) {
  const known = new Map(Object.entries(hosts).map(([h, p]) => [h.toLowerCase(), p]));
  const connects = [];
  const sockets = new Set();
  const track = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => s.destroy());
  };
  const server = net.createServer((client) => {
    track(client);
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 16384) client.destroy();
        return;
      }
      client.off('data', onData);
      client.pause();
      const [method, target = ''] = head.subarray(0, head.indexOf('\r\n')).toString('latin1').split(' ');
      const early = head.subarray(end + 4);
      const port = method === 'CONNECT' ? known.get(target.slice(0, target.lastIndexOf(':')).toLowerCase()) : undefined;
      connects.push({ method, target, tunnelled: port !== undefined });
      if (port === undefined) {
        const status = method === 'CONNECT' ? '403 Forbidden' : '405 Method Not Allowed';
        client.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
        return;
      }
      const upstream = net.connect(port, '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        if (early.length) upstream.write(early);
        upstream.pipe(client);
        client.pipe(upstream);
        client.resume();
      });
      track(upstream);
      upstream.on('close', () => client.destroy());
      client.on('close', () => upstream.destroy());
    };
    client.on('data', onData);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    connects,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// Runs fn(remote) with the proxy up and a bundle of the system roots plus the test root.
// remote.vars: the environment for anything started inside (proxy variables, SSL_CERT_FILE);
// remote.wrap: the command prefix that starts a program inside the namespace;
// remote.run(cmd, args): runs a program inside it and resolves to { status, stdout, stderr }
// (never spawnSync: the proxy and the fakes live in this process's event loop);
// remote.proxy: the proxy and its record.
// Pass remote to launch() to run the driver and the app inside.
export async function withRemoteSetup({ hosts }, fn) {
  if (!fs.existsSync(systemBundle)) throw new Error(`${systemBundle} is missing (package ca-certificates)`);
  const { ca } = remoteCertificate(Object.keys(hosts)[0] || 'localhost');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-e2e-remote-'));
  const bundle = path.join(dir, 'ca-certificates.crt');
  fs.writeFileSync(bundle, `${fs.readFileSync(systemBundle, 'utf8').trimEnd()}\n${ca}`);
  const proxy = await startConnectProxy(hosts);
  // Both the app's client and WebKit read the bundle at the system path; libcurl only once
  // told by SSL_CERT_FILE. unshare keeps the bind mount private to what is started inside.
  const wrap = ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
    `mount --bind "$0" ${systemBundle} && exec "$@"`, bundle];
  const vars = {
    https_proxy: proxy.url,
    HTTPS_PROXY: proxy.url,
    http_proxy: proxy.url,
    HTTP_PROXY: proxy.url,
    SSL_CERT_FILE: bundle,
    // Only loopback bypasses the proxy: the driver reaches the browser it started over a
    // loopback socket, which would otherwise be sent to the proxy and refused.
    no_proxy: '127.0.0.1,localhost,::1',
    NO_PROXY: '127.0.0.1,localhost,::1',
    all_proxy: undefined,
    ALL_PROXY: undefined,
  };
  const remote = {
    proxy,
    bundle,
    vars,
    wrap,
    run(cmd, args = [], { env = {}, timeoutMs = 30000 } = {}) {
      return new Promise((resolve) => {
        const child = spawn(wrap[0], [...wrap.slice(1), cmd, ...args], {
          env: { ...process.env, ...vars, ...env },
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (d) => (stdout += d));
        child.stderr.on('data', (d) => (stderr += d));
        const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
        child.on('error', (e) => (stderr += String(e)));
        child.on('close', (status) => {
          clearTimeout(timer);
          resolve({ status, stdout, stderr });
        });
      });
    },
  };
  try {
    return await fn(remote);
  } finally {
    await proxy.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
