// The window belongs to its desktop entry on both kinds of desktop, and the installable package
// is clean, installs with its dependencies and starts from its entry.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, repo, until } from '../harness.mjs';

const entryName = 'io.quelmaris.drelvaunt';
const sourceEntry = path.join(repo, 'tools/package', `${entryName}.desktop`);

function entryField(text, key) {
  const m = text.match(new RegExp(`^${key}=(.*)$`, 'm'));
  return m ? m[1] : null;
}

// Starts a program with its output in a file; stop() ends it and waits for it.
function startLogged(cmd, args, env, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(cmd, args, { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const exited = new Promise((r) => child.once('exit', r));
  return {
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const late = setTimeout(() => child.kill('SIGKILL'), 8000);
      await exited;
      clearTimeout(late);
    },
  };
}

// What a Wayland client asked of its first toplevel, from its WAYLAND_DEBUG trace: the app id
// and title it set, and whether its surface was shown (a buffer committed after the configure
// was acknowledged, which is when xdg-shell maps a toplevel).
export function toplevelFromTrace(trace) {
  const requests = trace.split('\n').filter((l) => l.includes(' -> '));
  let surface;
  let xdgSurface;
  let toplevel;
  let appId = null;
  let title = null;
  let acked = false;
  let attached = false;
  let shown = false;
  for (const line of requests) {
    let m;
    if (!toplevel && (m = line.match(/get_xdg_surface\(new id xdg_surface@(\d+), wl_surface@(\d+)\)/))) {
      [xdgSurface, surface] = [m[1], m[2]];
    } else if (!toplevel && xdgSurface && (m = line.match(new RegExp(`xdg_surface@${xdgSurface}\\.get_toplevel\\(new id xdg_toplevel@(\\d+)\\)`)))) {
      toplevel = m[1];
    } else if (toplevel && (m = line.match(new RegExp(`xdg_toplevel@${toplevel}\\.set_app_id\\("(.*)"\\)`)))) {
      appId = m[1];
    } else if (toplevel && (m = line.match(new RegExp(`xdg_toplevel@${toplevel}\\.set_title\\("(.*)"\\)`)))) {
      title = m[1];
    } else if (toplevel && line.includes(`xdg_surface@${xdgSurface}.ack_configure(`)) {
      acked = true;
    } else if (acked && new RegExp(`wl_surface@${surface}\\.attach\\(wl_buffer@`).test(line)) {
      attached = true;
    } else if (attached && line.includes(`wl_surface@${surface}.commit()`)) {
      shown = true;
    }
  }
  return { appId, title, shown };
}

// The first visible main window on this display, waited for up to a minute: a loaded machine that
// starts a fresh desktop session is slow. When none shows, the error says why as far as can be seen
// from outside: whether the search timed out or failed, whether the program still runs, windows of
// that name that are not visible, and the end of its logs.
function awaitMainWindow(app, logs) {
  const started = Date.now();
  const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Quelmaris Drelvaunt$'],
    { encoding: 'utf8', timeout: 60000 });
  const id = found.stdout.trim().split('\n')[0];
  if (id) {
    console.log(`  the main window showed after ${Date.now() - started} ms`);
    return id;
  }
  const hidden = spawnSync('xdotool', ['search', '--name', 'Quelmaris'], { encoding: 'utf8' }).stdout.trim();
  // The search held this process's event loop, so the child's exit may not have been taken yet.
  let procState = null;
  try {
    procState = fs.readFileSync(`/proc/${app.child.pid}/stat`, 'utf8').replace(/^.*\) /, '')[0];
  } catch {}
  const state = !procState || procState === 'Z' ? 'the program has ended' : `the program still runs (state ${procState})`;
  const search = found.error ? `xdotool: ${found.error.code || found.error.message}` : `xdotool status ${found.status}: ${found.stderr.trim()}`;
  const tails = logs.map((f) => {
    let text = '';
    try {
      text = fs.readFileSync(f, 'utf8').split('\n').slice(-25).join('\n');
    } catch (e) {
      text = `(${e.code})`;
    }
    return `--- ${path.basename(f)}\n${text}`;
  });
  throw new Error(`no visible main window: ${search}; ${state}; windows named Quelmaris: ${hidden || 'none'}\n${tails.join('\n')}`);
}

export const tests = [
  {
    name: 'desktop entry: under a headless Wayland compositor the window is shown with the entry as its app id',
    noSession: true,
    async run({ sandbox }) {
      // The compositor's socket in a runtime folder of this test alone, with a short path: a
      // socket's path must fit in 108 bytes.
      const runtime = fs.mkdtempSync('/tmp/qd-wl-');
      const socket = 'qd-wayland-0';
      const westonEnv = { ...sandbox.env, XDG_RUNTIME_DIR: runtime };
      delete westonEnv.DISPLAY;
      delete westonEnv.WAYLAND_DISPLAY;
      const westonLog = path.join(sandbox.root, 'weston.log');
      const weston = startLogged('weston', ['--backend=headless-backend.so', '--use-pixman', `--socket=${socket}`, '--idle-time=0'],
        westonEnv, westonLog);
      let app;
      try {
        await until('the compositor socket', () => {
          if (weston.child.exitCode !== null) throw new Error(`weston ended: ${fs.readFileSync(westonLog, 'utf8')}`);
          return fs.existsSync(path.join(runtime, socket));
        }, 10000);
        const traceFile = path.join(sandbox.root, 'wayland-trace.txt');
        const env = { ...westonEnv, WAYLAND_DISPLAY: socket, GDK_BACKEND: 'wayland', WAYLAND_DEBUG: '1' };
        app = startLogged(appBinary, [], env, traceFile);
        const seen = await until('the main window shown on the compositor', () => {
          const t = toplevelFromTrace(fs.readFileSync(traceFile, 'utf8'));
          return t.shown && t.title === 'Quelmaris Drelvaunt' ? t : null;
        }, 30000);
        assertEqual(seen.appId, entryName, 'app id of the main window');
        // The app id is the desktop entry's name, which a Wayland desktop matches it by.
        assert(fs.existsSync(path.join(path.dirname(sourceEntry), `${seen.appId}.desktop`)), `${seen.appId}.desktop exists`);
        await until('the page set up', () => fs.existsSync(sandbox.logFile) && fs.readFileSync(sandbox.logFile, 'utf8').includes('] setup() end'), 30000);
        assertEqual(app.child.exitCode, null, 'the app still runs');
      } finally {
        if (app) await app.stop();
        await weston.stop();
        fs.rmSync(runtime, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'desktop entry: on X11 the window class is the entry\'s StartupWMClass and names the entry',
    noSession: true,
    async run({ sandbox }) {
      const entry = fs.readFileSync(sourceEntry, 'utf8');
      const appLog = path.join(sandbox.root, 'app.log');
      const app = startLogged(appBinary, [], sandbox.env, appLog);
      try {
        const id = awaitMainWindow(app, [appLog, sandbox.logFile]);
        const prop = spawnSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' });
        const m = prop.stdout.match(/= "([^"]*)", "([^"]*)"/);
        assert(m, `WM_CLASS: ${prop.stdout}`);
        assertEqual(m[2], entryName, 'the class names the desktop entry');
        assertEqual(entryField(entry, 'StartupWMClass'), m[2], 'StartupWMClass of the desktop entry');
      } finally {
        await app.stop();
      }
    },
  },
  {
    name: 'package: lintian finds no error, apt resolves its dependencies, and it starts from its desktop entry',
    long: true,
    noSession: true,
    async run({ sandbox }) {
      // scripts/package runs lintian (failing on any error) and its own checks of the contents.
      // Made in the sandbox: other tests package the same tree side by side.
      const made = spawnSync(path.join(repo, 'scripts/package'), {
        encoding: 'utf8', env: { ...process.env, SKIP_UI_BUILD: '1', QD_PACKAGE_OUT: path.join(sandbox.root, 'package') }, timeout: 300000,
      });
      assertEqual(made.status, 0, `scripts/package: ${made.stderr}`);
      for (const line of made.stderr.split('\n').filter((l) => /^[WI]: /.test(l))) console.log(`  lintian ${line}`);
      const deb = made.stdout.trim().split('\n').at(-1);
      assert(deb.endsWith('.deb') && fs.existsSync(deb), `package file ${deb}`);
      // What apt would do with the package on this machine: its dependencies resolve.
      const simulated = spawnSync('apt-get', ['install', '--simulate', '--no-install-recommends', path.resolve(deb)], { encoding: 'utf8', timeout: 60000 });
      assertEqual(simulated.status, 0, `apt-get install --simulate: ${simulated.stdout}${simulated.stderr}`);
      assert(/^Inst quelmaris-drelvaunt /m.test(simulated.stdout), `apt installs the package: ${simulated.stdout}`);
      // Unpacked into a throwaway root, started as a desktop starts it: the entry's Exec line,
      // its program looked up on PATH.
      const root = path.join(sandbox.root, 'installed');
      const unpacked = spawnSync('dpkg-deb', ['-x', deb, root], { encoding: 'utf8' });
      assertEqual(unpacked.status, 0, `dpkg-deb -x: ${unpacked.stderr}`);
      const entry = fs.readFileSync(path.join(root, 'usr/share/applications', `${entryName}.desktop`), 'utf8');
      const exec = entryField(entry, 'Exec');
      assert(exec, 'the entry has an Exec line');
      const argv = exec.replace(/%[a-zA-Z]/g, '').trim().split(/\s+/);
      const searchPath = `${path.join(root, 'usr/bin')}:${process.env.PATH}`;
      const program = searchPath.split(':').map((d) => path.join(d, argv[0])).find((p) => fs.existsSync(p));
      assertEqual(program, path.join(root, 'usr/bin/quelmaris-drelvaunt'), 'the Exec line starts the installed program');
      const installedLog = path.join(sandbox.root, 'installed.log');
      const app = startLogged(program, argv.slice(1), { ...sandbox.env, PATH: searchPath }, installedLog);
      try {
        awaitMainWindow(app, [installedLog, sandbox.logFile]);
        await until('the page set up', () => fs.existsSync(sandbox.logFile) && fs.readFileSync(sandbox.logFile, 'utf8').includes('] setup() end'), 30000);
        assertEqual(fs.readlinkSync(`/proc/${app.child.pid}/exe`), program, 'the running program');
      } finally {
        await app.stop();
      }
    },
  },
];
