// The app on a session bus whose Secret Service never answers: the bus starts it on demand and
// it never takes its name, as a keyring waiting for a login unlock does.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep } from '../harness.mjs';

const unavailable = 'Credential vault is unavailable';

function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    const state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// A dbus-daemon of the test's own. The bus starts its services through a helper process, so a
// stuck service outlives the daemon unless it is ended by the id it recorded.
async function startStuckBus(dir) {
  fs.mkdirSync(path.join(dir, 'services'), { recursive: true });
  const pids = path.join(dir, 'stuck.pids');
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${path.join(dir, 'services')}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  fs.writeFileSync(path.join(dir, 'services', 'org.freedesktop.secrets.service'),
    `[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c 'echo $$ >> ${pids}; exec sleep 1000'\n`);
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => daemon.once('exit', resolve));
  let out = '';
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not print its address')), 10000);
    daemon.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.split('\n')[0]);
      }
    });
    daemon.once('exit', () => reject(new Error('dbus-daemon ended at start')));
  });
  const stuck = () => (fs.existsSync(pids) ? fs.readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number) : []);
  return {
    address,
    stuck,
    // Ends the daemon, then its stuck services; returns the ids still running.
    async end() {
      if (daemon.exitCode === null && daemon.signalCode === null) {
        daemon.kill('SIGTERM');
        await exited;
      }
      for (const pid of stuck()) {
        let cmdline = '';
        try {
          cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
        } catch {}
        if (cmdline === 'sleep\u00001000\u0000') process.kill(pid, 'SIGKILL');
        for (let i = 0; i < 100 && running(pid); i++) await sleep(20);
      }
      return stuck().filter(running);
    },
  };
}

export const tests = [
  {
    name: 'vault: a Secret Service that never answers costs get_byok_status a few seconds and the app nothing',
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      // A socket path has room for 107 bytes, and the sandbox may lie deep in a checkout.
      const busDir = fs.mkdtempSync('/tmp/qd-bus-');
      const bus = await startStuckBus(busDir);
      let failure;
      try {
        sandbox.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
        const app = await launch(sandbox);
        try {
          const { session } = app;
          // Started from the page and left running while the page goes on.
          await session.exec(`
            const started = performance.now();
            window.__vault = {};
            window.__QD__.invoke('get_byok_status', {}).then(
              (value) => { window.__vault.done = { ok: true, value, ms: performance.now() - started }; },
              (error) => { window.__vault.done = { ok: false, error, ms: performance.now() - started }; });`);
          const versionStart = Date.now();
          const version = await session.invoke('app_version');
          const versionMs = Date.now() - versionStart;
          assert(version.ok, `app_version: ${JSON.stringify(version)}`);
          assert(await session.exec('return !window.__vault.done'), 'get_byok_status still waiting on the vault');
          console.log(`  app_version answered in ${versionMs} ms while get_byok_status waited`);
          assert(versionMs < 1000, `app_version took ${versionMs} ms`);

          // Settings opens on the text-provider block while the vault is asked again.
          await session.exec(`window.__QD__.invoke('get_byok_status', {}).catch(() => {});`);
          const openStart = Date.now();
          await session.click(await session.findXPath("//div[contains(@class,'eco-rail-bottom')]//button[contains(normalize-space(.),'Settings')]"));
          // Settings' blocks load when the dialog is first drawn: the button comes with them.
          const manage = "//button[contains(normalize-space(.),'Manage provider keys')]";
          await session.waitFor(
            `return !!document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;`,
            3000, manage);
          await session.click(await session.findXPath(manage));
          await session.waitFor(`const d = document.querySelector('dialog.settings-dialog[open]');
            return !!d && [...d.querySelectorAll('section.settings-section:not([hidden]) h3')]
              .some((h) => h.textContent.trim() === 'Text model provider (BYOK)');`, 3000);
          console.log(`  Settings showed the text-provider block ${Date.now() - openStart} ms after the click`);

          const done = await session.waitFor('return window.__vault.done || null', 10000);
          console.log(`  get_byok_status answered after ${Math.round(done.ms)} ms: ${JSON.stringify(done.error ?? done.value)}`);
          assertEqual({ ok: done.ok, error: done.error }, { ok: false, error: unavailable }, 'get_byok_status');
          assert(done.ms < 6000, `get_byok_status took ${done.ms} ms`);
          assert(bus.stuck().length > 0, 'the bus started the never-answering service');
        } finally {
          await app.close();
        }
      } catch (e) {
        failure = e;
      }
      const left = await bus.end();
      fs.rmSync(busDir, { recursive: true, force: true });
      if (failure) throw failure;
      assertEqual(left, [], 'stuck services still running after the bus ended');
    },
  },
];
