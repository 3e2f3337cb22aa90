// The settings file is read at start, on the GTK thread: a FIFO or a link to /dev/zero in its place
// must neither hold the start (a black window for ever) nor swell the process; the app comes up
// with the defaults, answers at once, and its first save leaves a settings file of its own.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { Driver, appBinary, assert, assertEqual, sleep } from '../harness.mjs';

// The ids of the processes started for this sandbox (they carry its HOME), the app's among them.
function processesOf(home) {
  const marker = `HOME=${home}\0`;
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker)) out.push(Number(pid));
    } catch {}
  }
  return out;
}

function residentMiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

function appPid(home) {
  for (const pid of processesOf(home)) {
    try {
      if (fs.realpathSync(`/proc/${pid}/exe`) === fs.realpathSync(appBinary)) return pid;
    } catch {}
  }
  return null;
}

const within = (promise, ms, what) =>
  Promise.race([promise, sleep(ms).then(() => Promise.reject(new Error(`${what}: no answer within ${ms} ms`)))]);

const planted = [
  ['a FIFO', (file) => spawnSync('mkfifo', [file]).status === 0],
  ['a link to /dev/zero', (file) => (fs.symlinkSync('/dev/zero', file), true)],
];

export const tests = planted.map(([what, plant]) => ({
  name: `stored files: the app starts with settings.json as ${what} and keeps its first save`,
  // settings_get is held to a second of wall clock: run alone, not beside a machine full of others.
  timed: true,
  noSession: true,
  async run({ sandbox }) {
    fs.mkdirSync(sandbox.dataDir, { recursive: true });
    const file = path.join(sandbox.dataDir, 'settings.json');
    assert(plant(file), `planted ${what}`);
    const driver = await new Driver({ ...sandbox.env, QD_E2E_APP: appBinary, QD_E2E_EXIT_FILE: '' }).start();
    let session;
    try {
      // A start held by the file never opens the session; one reading /dev/zero grows meanwhile.
      session = await within(driver.newSession(), 30000, 'the app start');
      await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 15000);
      await session.waitFor(`const v = document.querySelector('.eco-rail-bottom small');
        return v && v.textContent.includes('Version');`, 15000);
      const pid = appPid(sandbox.home);
      assert(pid, 'the app process');
      const rss = residentMiB(pid);
      assert(rss < 1024, `the app holds ${rss.toFixed(0)} MiB`);

      const started = Date.now();
      const got = await session.invoke('settings_get');
      assert(Date.now() - started < 1000, `settings_get took ${Date.now() - started} ms`);
      assert(got.ok, `settings_get: ${JSON.stringify(got)}`);
      assertEqual(got.value.theme, 'quelmaris-dark', 'the default theme');

      const saved = await within(session.invoke('settings_save', { settings: { ...got.value, toolsTab: 'files' } }), 5000,
        'settings_save');
      assert(saved.ok, `settings_save: ${JSON.stringify(saved)}`);
      assert(fs.lstatSync(file).isFile(), 'settings.json is a regular file of the app\'s own');
      assertEqual(JSON.parse(fs.readFileSync(file, 'utf8')).toolsTab, 'files', 'the saved value');
      assert(fs.readdirSync(sandbox.dataDir).some((n) => n.startsWith('settings.json.unreadable-')),
        `what stood there was moved aside, not overwritten (${fs.readdirSync(sandbox.dataDir).join(', ')})`);
    } finally {
      if (session) await session.delete();
      await driver.stop();
      // A start that never finished leaves the app behind: it is ours, ended by its id.
      for (const pid of processesOf(sandbox.home)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {}
      }
    }
  },
}));
