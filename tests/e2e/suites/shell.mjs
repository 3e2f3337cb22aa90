// The shell's front door, its dialogs, the store plugin and drops, in the real app.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, sleep, switchToPage } from '../harness.mjs';

// Posts text straight to the bridge's handler, as any frame or script of the page could.
const rawPost = (session, text) =>
  session.execAsync(`const [text, done] = arguments;
    window.webkit.messageHandlers.qd.postMessage(text).then((r) => done(JSON.parse(r)), (e) => done({ threw: String(e) }));`, text);

// Top-level X windows with exactly this name.
function xWindowsNamed(name) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`], { encoding: 'utf8' });
  return found.stdout.trim().split('\n').filter(Boolean);
}

// The app process of a sandbox: the one running the binary with the sandbox's HOME.
export function appPid(sandbox, binary = appBinary) {
  const exe = fs.realpathSync(binary);
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== exe) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(`HOME=${sandbox.home}\0`)) return Number(pid);
    } catch {}
  }
  throw new Error(`no process of ${exe} for ${sandbox.home}`);
}

export function residentKiB(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.replace(/\D+/g, ''));
}

// n calls of the cheapest command from the page, a few in flight at a time as a busy page has.
export async function callsFromPage(session, n, inFlight = 8) {
  const left = await session.execAsync(`const [n, inFlight, done] = arguments;
    let started = 0, failed = 0;
    const one = async () => {
      while (started < n) {
        started++;
        if ((await window.__QD__.invoke('platform')) !== 'linux') failed++;
      }
    };
    Promise.all(Array.from({ length: inFlight }, one)).then(() => done(failed), (e) => done(String(e)));`, n, inFlight);
  if (left !== 0) throw new Error(`calls from the page failed: ${left}`);
}

// A window of another program that offers one file for dragging, as a file manager does. WebDriver
// cannot drag from outside the page, so the X server's own pointer (xdotool) carries it.
const dragSourceC = `#include <gtk/gtk.h>
static const char* uri;
static void get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* d, guint info, guint time, gpointer u) {
  gchar* uris[] = {(gchar*)uri, NULL};
  gtk_selection_data_set_uris(d, uris);
}
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  uri = argv[1];
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "e2e-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), 1500, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(get), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
`;

function buildDragSource(dir) {
  fs.writeFileSync(path.join(dir, 'drag-source.c'), dragSourceC);
  const flags = spawnSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).stdout.trim().split(/\s+/);
  const built = spawnSync('cc', ['-o', path.join(dir, 'drag-source'), path.join(dir, 'drag-source.c'), ...flags], { encoding: 'utf8' });
  assertEqual(built.status, 0, `drag source built: ${built.stderr}`);
  return path.join(dir, 'drag-source');
}

// Presses on the drag source, moves over main's page along the way, and lets go at the end point.
async function dragFromSource(points) {
  const x = (...a) => spawnSync('xdotool', a);
  x('mousemove', '1600', '200');
  await sleep(200);
  x('mousedown', '1');
  for (const [px, py] of points) {
    x('mousemove', String(px), String(py));
    await sleep(40);
  }
  await sleep(300);
  x('mouseup', '1');
  await sleep(800);
}

export const tests = [
  {
    name: 'shell: hostile calls are answered and never end the app',
    async run({ session, exitFile }) {
      const invalid = (key, command, message) => ({ ok: false, error: `invalid args \`${key}\` for command \`${command}\`: ${message}` });
      assertEqual(await session.invoke('plugin:window|monitor_from_point', { x: 'a', y: 1 }),
        invalid('x', 'monitor_from_point', 'invalid type: string "a", expected f64'), 'monitor_from_point with a text x');
      assertEqual(await session.invoke('plugin:dialog|open', { options: { multiple: 'yes' } }),
        invalid('options', 'open', 'invalid type: string "yes", expected a boolean at `multiple`'), 'open with a text multiple');
      assertEqual(await session.invoke('plugin:event|emit', { event: ['x'] }),
        invalid('event', 'emit', 'invalid type: sequence, expected a string'), 'emit with a list for the event');
      assertEqual((await session.invoke('plugin:window|monitor_from_point', { x: 1e308, y: -1e308 })).ok, true, 'huge numbers');
      assertEqual((await session.invoke('plugin:path|join', { paths: ['a', 1] })).ok, false, 'a number among the paths');
      for (const text of ['{"t":1,"cmd":"platform"}', '{"t":null,"cmd":"platform"}', '{"t":{},"cmd":"platform"}', '[]', '7',
        '{"cmd":"platform","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}']) {
        assertEqual(await rawPost(session, text), { ok: false, error: 'The call was refused' }, `raw ${text.slice(0, 40)}`);
      }
      // Arguments as deep as the page's JSON writer goes, through the shim with its token, and just
      // over and under the bound (the envelope is one level).
      const deep = await session.execAsync(`const done = arguments[0];
        let d = 1; for (let i = 0; i < 45000; i++) d = [d];
        let e = 1; for (let i = 0; i < 512; i++) e = [e];
        let f = 1; for (let i = 0; i < 511; i++) f = [f];
        const answer = (p) => p.then((v) => ({ ok: true, v }), (err) => ({ ok: false, err }));
        Promise.all([answer(window.__QD__.invoke('platform', d)), answer(window.__QD__.invoke('platform', e)),
          answer(window.__QD__.invoke('platform', f))]).then(done);`);
      assertEqual(deep, [{ ok: false, err: 'The call was refused' }, { ok: false, err: 'The call was refused' }, { ok: true, v: 'linux' }],
        'deep arguments');
      assertEqual(await session.invoke('platform'), { ok: true, value: 'linux' }, 'the app still answers');
      assert(!fs.existsSync(exitFile), 'the app did not end');
    },
  },
  {
    name: 'shell: paths that are not UTF-8 come back as text',
    noSession: true,
    async run({ sandbox }) {
      // Node passes the environment as text, so a wrapper sets HOME to raw bytes for the app.
      const home = Buffer.concat([Buffer.from(path.join(sandbox.root, 'h')), Buffer.from([0xff, 0xfe]), Buffer.from('me')]);
      fs.mkdirSync(home, { recursive: true });
      const wrapper = path.join(sandbox.root, 'bytes-home.sh');
      fs.writeFileSync(wrapper, `#!/bin/sh\nHOME="$(printf '%s\\377\\376me' '${path.join(sandbox.root, 'h')}')" exec '${appBinary}' "$@"\n`,
        { mode: 0o755 });
      const app = await launch(sandbox, undefined, undefined, wrapper);
      try {
        const got = await app.session.invoke('plugin:path|resolve_directory', { directory: 'Home', path: 'x' });
        assertEqual(got, { ok: true, value: `${path.join(sandbox.root, 'h')}\uFFFD\uFFFDme/x` }, 'home with bytes that are not UTF-8');
        assertEqual(await app.session.invoke('platform'), { ok: true, value: 'linux' }, 'the app still answers');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'shell: native dialogs only for main; other pages keep their own',
    noSession: true,
    async run({ sandbox }) {
      const server = http.createServer((req, res) => {
        res.setHeader('content-type', 'text/html');
        res.end(`<!doctype html><title>remote</title><script>setTimeout(() => alert('Quelmaris Drelvaunt needs your password'), 200);</script>`);
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      const answers = path.join(sandbox.root, 'answers.txt');
      fs.writeFileSync(answers, 'accept\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS =
        `social-console=social/index.html;remote:e2e-remote=http://127.0.0.1:${server.address().port}/`;
      const app = await launch(sandbox);
      try {
        const { session } = app;
        const main = await switchToPage(session, '/index.html');
        await switchToPage(session, '/social/index.html');
        await session.exec(`setTimeout(() => window.alert('from the social console'), 100)`);
        await sleep(1500);  // the remote page's alert has come by now too
        assertEqual(fs.readFileSync(answers, 'utf8'), 'accept\n', 'no answer taken for the social console or the remote page');
        assertEqual(xWindowsNamed('Quelmaris Drelvaunt').length, 1, 'no native dialog in the app\'s name besides main');
        // main's own confirm still goes to a native dialog, which takes the answer.
        await session.cmd('POST', '/window', { handle: main });
        await session.exec(`setTimeout(() => { window.__confirmed = window.confirm('Really?'); }, 100)`);
        await sleep(1000);  // WebDriver refuses to run scripts while the page waits on a dialog
        assertEqual(await session.waitFor('return window.__confirmed === undefined ? null : { v: window.__confirmed }'), { v: true },
          'main confirm answered');
        assertEqual(fs.readFileSync(answers, 'utf8'), '', 'the answer went to main');
      } finally {
        await app.close();
        server.close();
      }
    },
  },
  {
    name: 'shell: the store plugin keeps out of the app\'s own files',
    noSession: true,
    async run({ sandbox }) {
      fs.mkdirSync(sandbox.dataDir, { recursive: true });
      const settingsFile = path.join(sandbox.dataDir, 'settings.json');
      const seeded = JSON.stringify({ theme: 'quelmaris-dark', showReportPanel: false, lastWorkspaceId: null, toolsTab: 'health',
        comfortPromptEnabled: true, orvikAutoRoute: true });
      fs.writeFileSync(settingsFile, seeded);
      fs.mkdirSync(path.join(sandbox.dataDir, 'stores'), { recursive: true });
      fs.symlinkSync(sandbox.dataDir, path.join(sandbox.dataDir, 'stores', 'up'));
      const app = await launch(sandbox);
      try {
        const { session } = app;
        assert((await session.invoke('plugin:store|clear', { path: 'settings.json' })).ok, 'clear a store of that name');
        assert((await session.invoke('plugin:store|set', { path: 'settings.json', key: 'theme', value: 'x' })).ok, 'set in it');
        assertEqual(await session.invoke('plugin:store|set', { path: 'up/settings.json', key: 'theme', value: 'x' }),
          { ok: false, error: 'Store paths may not pass through a link' }, 'through a link');
        assertEqual(await session.invoke('plugin:store|clear', { path: '../settings.json' }),
          { ok: false, error: 'Store paths must be relative to the application\'s store folder' }, 'up and out');
        assertEqual(fs.readFileSync(settingsFile, 'utf8'), seeded, 'settings.json untouched');
        assertEqual(JSON.parse(fs.readFileSync(path.join(sandbox.dataDir, 'stores', 'settings.json'), 'utf8')), { theme: 'x' },
          'the store file');
        // Calls on one store are answered in the order they were made.
        const order = await session.execAsync(`const done = arguments[0];
          const calls = [];
          for (let i = 0; i < 40; i++) calls.push(window.__QD__.invoke('plugin:store|set', { path: 'o.json', key: 'n', value: i }));
          calls.push(window.__QD__.invoke('plugin:store|get', { path: 'o.json', key: 'n' }));
          Promise.all(calls).then((r) => done(r[r.length - 1]), (e) => done({ error: e }));`);
        assertEqual(order, [39, true], 'the last write wins');
        assertEqual((await session.invoke('settings_get')).value.toolsTab, 'health', 'settings as they were');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'shell: 200,000 bridge calls leave the app process no bigger',
    long: true,
    async run({ session, sandbox }) {
      await session.cmd('POST', '/timeouts', { script: 600000 });
      const pid = appPid(sandbox);
      // Resident memory moves by a few MiB as the allocator hands pages back; medians of three
      // samples at each end keep that out, while a leak grows steadily (11 MB over these calls
      // when each reply kept its buffer wrapper).
      const median = (xs) => [...xs].sort((a, b) => a - b)[1];
      const warm = [];
      for (let i = 0; i < 3; i++) {
        await callsFromPage(session, 10000);
        warm.push(residentKiB(pid));
      }
      // A leak grows with every round; warm-up and the allocator's moves come once. So a round that
      // grew past the bound is followed by one more, which must stay under it.
      let start = median(warm);
      let growthMiB = 0;
      const rounds = [];
      for (let round = 0; round < 2; round++) {
        const late = [];
        for (let i = 0; i < 10; i++) {
          await callsFromPage(session, 20000);
          late.push(residentKiB(pid));
        }
        const end = median(late.slice(-3));
        growthMiB = (end - start) / 1024;
        rounds.push(growthMiB.toFixed(2));
        if (growthMiB < 4) break;
        start = end;
      }
      console.log(`note: app process grew ${rounds.join(' then ')} MiB over rounds of 200,000 calls`);
      assert(growthMiB < 4, `grew ${rounds.join(' then ')} MiB over rounds of 200,000 calls`);
    },
  },
  {
    name: 'shell: a file dropped onto main may be shown on the asset scheme; the page stays',
    async run({ session, sandbox }) {
      const picture = path.join(sandbox.home, 'dropped.png');
      const other = path.join(sandbox.home, 'not-dropped.png');
      spawnSync('convert', ['-size', '9x4', 'xc:blue', picture]);
      spawnSync('convert', ['-size', '3x3', 'xc:red', other]);
      const load = (p) => session.execAsync(`const [p, done] = arguments;
        const img = new Image(); img.onload = () => done(img.naturalWidth); img.onerror = () => done(0);
        img.src = 'asset://localhost/' + encodeURIComponent(p);`, p);
      const source = spawn(buildDragSource(sandbox.root), ['file://' + picture], { stdio: 'ignore' });
      try {
        const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^e2e-drag-source$']);
        assertEqual(found.status, 0, 'drag source on screen');
        const before = await session.exec('return location.href');
        assertEqual(await load(picture), 0, 'refused before any drop');
        // Over the page and back: WebKit has the data by then, but nothing was dropped.
        const across = Array.from({ length: 30 }, (_, i) => [1600 - i * 40, 200 + i * 8]);
        await dragFromSource([...across, ...[...across].reverse()]);
        assertEqual(await load(picture), 0, 'still refused after a drag that was not dropped');
        await dragFromSource(across);
        assertEqual(await load(picture), 9, 'shown after the drop');
        assertEqual(await load(other), 0, 'a file that was not dropped');
        assertEqual(await session.exec('return location.href'), before, 'the page stayed');
      } finally {
        source.kill();
      }
    },
  },
];
