// Terminal sessions in the real app: a paste goes in while the GTK thread keeps answering, and
// ending a session, or the app, ends every job of its shell.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, sleep } from '../harness.mjs';

// Processes that have not ended, from /proc; zombies count as ended.
function liveProcesses() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat, cmdline;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      continue;
    }
    const [state, ppid, pgrp, session] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state === 'Z' || state === 'X') continue;
    out.push({ pid: Number(name), ppid: Number(ppid), pgrp: Number(pgrp), session: Number(session), cmdline });
  }
  return out;
}

// Whatever a failed test left of a session goes, so that no run leaves processes behind.
function endLeftovers(sid, departed) {
  for (const p of liveProcesses()) {
    if (p.session !== sid && p.pid !== departed.pid) continue;
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {}
  }
}

const findProcess = (argv) => liveProcesses().find((p) => p.cmdline.join('\0') === argv.join('\0'));

async function eventually(pred, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = pred();
    if (v) return v;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Page side: listeners that keep each session's output, and an interactive bash with a known
// prompt. Resolves to the session id.
const startShell = `const done = arguments[0];
  (async () => {
    const qd = window.__QD__;
    window.ptyOut = new Map();
    window.ptyExit = new Map();
    await qd.listen('pty-output', (p) => window.ptyOut.set(p.id, (window.ptyOut.get(p.id) || '') + p.data));
    await qd.listen('pty-exit', (p) => window.ptyExit.set(p.id, p.code));
    const id = await qd.invoke('pty_spawn', { options: { shell: '/bin/bash', args: ['--norc', '--noprofile', '-i'],
      cols: 120, rows: 40, env: { PS1: 'READY> ' } } });
    const end = Date.now() + 10000;
    while (!(window.ptyOut.get(id) || '').includes('READY> ') && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    done({ id, prompt: (window.ptyOut.get(id) || '').includes('READY> ') });
  })().catch((e) => done({ error: String(e) }));`;

const write = (session, id, data) => session.invoke('pty_write', { payload: { id, data } });

// Starts two jobs under the shell, each in a group of its own and deaf to the hang-up, and one
// that leaves the session; returns their processes once all run.
async function startJobs(session, id, tag) {
  assertEqual(await write(session, id, `setsid -f sleep 1002${tag} >/dev/null 2>&1; nohup sleep 1000${tag} >/dev/null 2>&1 &\n`),
    { ok: true, value: null }, 'background job');
  assertEqual(await write(session, id, `nohup sleep 1001${tag} >/dev/null 2>&1\n`), { ok: true, value: null }, 'foreground job');
  return eventually(() => {
    const jobs = ['1000', '1001', '1002'].map((n) => findProcess(['sleep', n + tag]));
    return jobs.every(Boolean) && jobs;
  }, 10000, 'the jobs');
}

export const tests = [
  {
    name: 'pty: a paste into an interactive shell goes in whole while the app keeps answering',
    timed: true,
    async run({ sandbox, session }) {
      const file = path.join(sandbox.root, 'pasted');
      const started = await session.execAsync(startShell);
      assert(started.prompt, `the shell's prompt (${JSON.stringify(started)})`);
      const { id } = started;
      assertEqual(await write(session, id, `tee '${file}'\n`), { ok: true, value: null }, 'start tee');
      await eventually(() => findProcess(['tee', file]), 10000, 'tee');

      // tee writes every line back, so the paste goes in only as fast as the page takes output.
      let paste = '';
      for (let i = 0; paste.length < 1 << 20; i++) paste += `${String(i).padStart(7, '0')} the quick brown fox\n`;
      const during = await session.execAsync(`const [id, paste, done] = arguments;
        (async () => {
          const qd = window.__QD__;
          let settled = null;
          const pasted = qd.invoke('pty_write', { payload: { id, data: paste } }).then(() => 'ok', (e) => e);
          pasted.then((v) => { settled = v; });
          const eof = qd.invoke('pty_write', { payload: { id, data: '\\u0004' } }).then(() => 'ok', (e) => e);
          let worst = 0, calls = 0;
          while (settled === null && calls < 3000) {
            const t = performance.now();
            await qd.invoke('platform', {});
            worst = Math.max(worst, performance.now() - t);
            calls++;
            await new Promise((r) => setTimeout(r, 10));
          }
          done({ pasted: await pasted, eof: await eof, worst, calls });
        })().catch((e) => done({ error: String(e) }));`, id, paste);
      assertEqual(during.pasted, 'ok', 'the paste');
      assertEqual(during.eof, 'ok', 'the end-of-file after it');
      assert(during.calls > 0, 'calls answered during the paste');
      assert(during.worst < 250, `longest round trip during the paste: ${during.worst} ms`);
      await eventually(() => fs.existsSync(file) && fs.statSync(file).size >= paste.length && !findProcess(['tee', file]),
        20000, 'tee to finish');
      const got = fs.readFileSync(file, 'utf8');
      assertEqual(got.length, paste.length, 'bytes in the file');
      assert(got === paste, 'the file holds the paste as sent');

      // pty_kill answers at once and takes the shell's jobs with it, but not the one that left.
      const tag = String(Date.now());
      const [background, foreground, departed] = await startJobs(session, id, tag);
      try {
        assert(background.pgrp !== foreground.pgrp && background.session === foreground.session, 'jobs in groups of their own');
        const t = Date.now();
        assertEqual(await session.invoke('pty_kill', { id }), { ok: true, value: null }, 'pty_kill');
        assert(Date.now() - t < 1000, 'pty_kill answered without waiting for the grace period');
        // The shell leads the session, so this covers it too.
        await eventually(() => !liveProcesses().some((p) => p.session === background.session), 5000, 'the session to end');
        await session.waitFor('return window.ptyExit.has(arguments[0])', 5000, id);
        assert(findProcess(['sleep', `1002${tag}`]), 'the program that left the session still runs');
      } finally {
        endLeftovers(background.session, departed);
      }
    },
  },
  {
    name: 'pty: closing the app ends every job of its terminals',
    async run({ session, exitFile }) {
      const started = await session.execAsync(startShell);
      assert(started.prompt, `the shell's prompt (${JSON.stringify(started)})`);
      const tag = String(Date.now());
      const [background, , departed] = await startJobs(session, started.id, tag);
      try {
        await session.cmd('DELETE', '/window');
        const status = await eventually(() => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim(), 15000, 'the app to end');
        assertEqual(status, '0', 'exit status');
        await eventually(() => !liveProcesses().some((p) => p.session === background.session), 5000, 'the session to end');
        assert(findProcess(['sleep', `1002${tag}`]), 'the program that left the session still runs');
      } finally {
        endLeftovers(background.session, departed);
      }
    },
  },
];
