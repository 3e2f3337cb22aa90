// Calls through the real bridge: each call sees every change sent before it, however large the
// message that carried the change, and a large message holds up only the calls that touch what it
// touches.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, until } from '../harness.mjs';

// One part of a large message takes the page tens of milliseconds to hand over on a loaded
// machine, and a loaded machine stalls the page now and then by as much again; a call that waited
// for the whole message waited a second or more.
const smallBehindBigMs = 400;

export const tests = [
  {
    name: 'call order: a probe sent right after a delete, unawaited, sees the delete (100 times)',
    async run({ session, sandbox }) {
      const root = path.join(sandbox.home, 'order-project');
      fs.mkdirSync(root, { recursive: true });
      const r = await session.execAsync(`const [root, done] = arguments;
        (async () => {
          const file = { workspaceRoot: root, relativePath: 'f.txt' };
          let wrong = 0;
          for (let i = 0; i < 100; i++) {
            await window.__QD__.invoke('write_workspace_file', { payload: { ...file, content: 'doomed ' + i } });
            const deleted = window.__QD__.invoke('delete_workspace_file', file);
            const exists = window.__QD__.invoke('path_exists', { path: root + '/f.txt' });
            await deleted;
            if ((await exists) !== false) wrong++;
          }
          return { wrong };
        })().then(done, (e) => done({ error: String(e) }));`, root);
      assertEqual(r, { wrong: 0 }, 'probes that answered the state before the delete');
    },
  },
  {
    name: 'call order: a small read sent right after a large write, unawaited, sees the write',
    async run({ session, sandbox }) {
      const root = path.join(sandbox.home, 'order-big-project');
      fs.mkdirSync(root, { recursive: true });
      const r = await session.execAsync(`const [root, done] = arguments;
        (async () => {
          const file = { workspaceRoot: root, relativePath: 'f.txt' };
          let wrong = 0;
          for (let i = 0; i < 5; i++) {
            await window.__QD__.invoke('write_workspace_file', { payload: { ...file, content: 'old ' + i } });
            const content = String.fromCharCode(97 + i).repeat(1 << 20);
            const written = window.__QD__.invoke('write_workspace_file', { payload: { ...file, content } });
            const read = window.__QD__.invoke('read_workspace_file', file);
            await written;
            if ((await read) !== content) wrong++;
          }
          return { wrong };
        })().then(done, (e) => done({ error: String(e) }));`, root);
      assertEqual(r, { wrong: 0 }, 'reads that answered the text before the write');
    },
  },
  {
    // A paste and a keystroke go to the terminal through the same queue: the keystroke sent after
    // an 8 MB paste, unawaited, arrives after the whole paste, though it is sent while the paste's
    // parts are still on their way.
    name: 'call order: a keystroke sent right after a large paste reaches the terminal after it',
    async run({ session, sandbox }) {
      const out = path.join(sandbox.home, 'pasted.txt');
      const bytes = 8 << 20;
      const r = await session.execAsync(`const [out, bytes, done] = arguments;
        (async () => {
          const invoke = window.__QD__.invoke;
          // Raw and silent, so that the line discipline neither cuts nor echoes the paste.
          const id = await invoke('pty_spawn', { options: { shell: '/bin/sh',
            args: ['-c', 'stty raw -echo; head -c ' + (bytes + 3) + ' > ' + out], cols: 80, rows: 24 } });
          await new Promise((r) => setTimeout(r, 300));
          const paste = invoke('pty_write', { payload: { id, data: 'p'.repeat(bytes) } });
          const key = invoke('pty_write', { payload: { id, data: 'END' } });
          await Promise.all([paste, key]);
          return { id };
        })().then(done, (e) => done({ error: String(e) }));`, out, bytes);
      assert(!r.error, `the page's run failed: ${r.error}`);
      await until('the terminal to take the paste', () => fs.existsSync(out) && fs.statSync(out).size === bytes + 3, 30000);
      const fd = fs.openSync(out, 'r');
      const tail = Buffer.alloc(8);
      fs.readSync(fd, tail, 0, 8, bytes - 5);
      fs.closeSync(fd);
      assertEqual(tail.toString(), 'pppppEND', 'the end of what the terminal read');
    },
  },
  {
    // A 16 MB argument takes the page a second or more to hand over, in parts. Calls that run
    // elsewhere (on the GTK thread, on the settings' lane, in a terminal) go between its parts;
    // a read of the file it writes, sent after it, still waits for it and sees it.
    name: `call order: while a 16 MB write is on its way, calls of other kinds answer within ${smallBehindBigMs} ms`,
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const root = path.join(sandbox.home, 'overtake-project');
      fs.mkdirSync(root, { recursive: true });
      const app = await launch(sandbox);
      try {
        const r = await app.session.execAsync(`const [root, rounds, done] = arguments;
          (async () => {
            const invoke = window.__QD__.invoke;
            const file = { workspaceRoot: root, relativePath: 'big.txt' };
            const pty = await invoke('pty_spawn', { options: { shell: '/bin/cat', cols: 80, rows: 24 } });
            const kinds = {
              app_version: () => invoke('app_version', {}),
              settings_get: () => invoke('settings_get', {}),
              pty_write: () => invoke('pty_write', { payload: { id: pty, data: 'k' } }),
            };
            const waits = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
            const stale = [];
            const writeMs = [];
            for (let i = 0; i < rounds; i++) {
              const content = String.fromCharCode(97 + i).repeat(16 << 20);
              const started = performance.now();
              let writing = true;
              const written = invoke('write_workspace_file', { payload: { ...file, content } }).finally(() => { writing = false; });
              const read = invoke('read_workspace_file', file);
              // Small calls, one of each kind at a time, for as long as the write is on its way.
              const probes = Object.entries(kinds).map(async ([kind, call]) => {
                while (writing) {
                  const t = performance.now();
                  await call();
                  waits[kind].push(performance.now() - t);
                  await new Promise((r) => setTimeout(r, 5));
                }
              });
              await written;
              writeMs.push(Math.round(performance.now() - started));
              if ((await read) !== content) stale.push(i);
              await Promise.all(probes);
            }
            await invoke('pty_kill', { id: pty });
            const worst = Object.fromEntries(Object.entries(waits).map(([k, w]) => [k, { calls: w.length, worstMs: Math.round(Math.max(...w)) }]));
            return { worst, stale, writeMs };
          })().then(done, (e) => done({ error: String(e) }));`, root, 3);
        console.log(`     16 MB write: ${JSON.stringify(r)}`);
        assert(!r.error, `the page's run failed: ${r.error}`);
        assertEqual(r.stale, [], 'reads sent after the write that did not see it');
        for (const [kind, { calls, worstMs }] of Object.entries(r.worst)) {
          assert(calls >= 3, `${kind}: only ${calls} calls while the writes were on their way`);
          assert(worstMs < smallBehindBigMs, `${kind} waited ${worstMs} ms behind the write (bound ${smallBehindBigMs} ms)`);
        }
      } finally {
        await app.close();
      }
    },
  },
];
