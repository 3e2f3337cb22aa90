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
// A call that touches nothing the large message touches waits for none of it: at most for the part
// the app is taking off when it arrives, a few milliseconds, and the page's own turns. A loaded
// machine stalls the page and the app by hundreds of milliseconds now and then, whatever the
// calls; those stalls are what the control kind (the settings, on a lane of their own, which no
// large call here touches) waits too, and every other kind is held to them plus this bound.
const otherThingMs = 100;
const control = 'settings_get, the control';

// A terminal queues at most 16 MiB of input.
export const pasteBytes = 16e6;

// The page side of the next test (and of bench/bridge_small_behind_big.mjs): one large call and,
// for as long as it is on its way, one call of each probe kind at a time; then the worst and median
// wait of each kind, and of each kind on a quiet bridge before.
export const behindBigScript = `const [scenario, root, rounds, pasteOut, withVault, done] = arguments;
  (async () => {
    const invoke = window.__QD__.invoke;
    const big = { workspaceRoot: root, relativePath: 'big.txt' };
    const other = { workspaceRoot: root, relativePath: 'other.txt' };
    const sh = (line) => invoke('pty_spawn', { options: { shell: '/bin/sh', args: ['-c', 'stty raw -echo; ' + line], cols: 80, rows: 24 } });
    const pasted = await sh('cat > ' + pasteOut);
    const typed = await sh('cat > /dev/null');
    await new Promise((r) => setTimeout(r, 300));
    const scenarios = {
      'file write': {
        size: 16 << 20,
        big: (content) => invoke('write_workspace_file', { payload: { ...big, content } }),
        // Sent right after the large call: touches what it touches, so it answers after it.
        after: (content) => invoke('read_workspace_file', big).then((text) => text === content),
        probes: {
          'path_exists, another file': () => invoke('path_exists', { path: root + '/other.txt' }),
          'read_workspace_file, another file': () => invoke('read_workspace_file', other),
          'pty_write, a terminal': () => invoke('pty_write', { payload: { id: typed, data: 'k' } }),
          // The project's media jobs: its ".quelmaris" folder, not the file written.
          'media_jobs, a task': () => invoke('media_jobs', { workspace: root }),
        },
      },
      'paste': {
        size: ${pasteBytes},
        big: (content) => invoke('pty_write', { payload: { id: pasted, data: content } }),
        // A mark of the round for the same terminal: what the terminal read shows where it arrived.
        after: (content, i) => invoke('pty_write', { payload: { id: pasted, data: '|' + i } }).then(() => true),
        probes: {
          'pty_write, another terminal': () => invoke('pty_write', { payload: { id: typed, data: 'k' } }),
          'path_exists, a file': () => invoke('path_exists', { path: root + '/other.txt' }),
          'media_profiles, a task': () => invoke('media_profiles', {}),
        },
      },
    };
    const { size, big: send, after, probes } = scenarios[scenario];
    probes['settings_get, the control'] = () => invoke('settings_get', {});
    // A task whose body asks the keyring, which takes its own time on a loaded machine.
    if (withVault) probes['get_byok_status, a task'] = () => invoke('get_byok_status', {});
    let sending = false;
    const waits = Object.fromEntries(Object.keys(probes).map((k) => [k, []]));
    const quiet = Object.fromEntries(Object.keys(probes).map((k) => [k, []]));
    for (const [kind, call] of Object.entries(probes))
      for (let i = 0; i < 20; i++) {
        const t = performance.now();
        await call();
        quiet[kind].push(performance.now() - t);
      }
    const wrong = [];
    for (let i = 0; i < rounds; i++) {
      const content = String.fromCharCode(97 + i).repeat(size);
      await new Promise((r) => setTimeout(r, 100));
      sending = true;
      const sent = send(content).finally(() => { sending = false; });
      const kept = after(content, i);
      const running = Object.entries(probes).map(async ([kind, call]) => {
        while (sending) {
          const t = performance.now();
          await call();
          waits[kind].push(performance.now() - t);
          await new Promise((r) => setTimeout(r, 5));
        }
      });
      await sent;
      if (!(await kept)) wrong.push(i);
      await Promise.all(running);
    }
    await invoke('pty_kill', { id: pasted });
    await invoke('pty_kill', { id: typed });
    const stats = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return { calls: s.length, medianMs: Math.round(s[s.length >> 1]), worstMs: Math.round(s[s.length - 1]) };
    };
    return {
      kinds: Object.fromEntries(Object.entries(waits).map(([k, w]) => [k, stats(w)])),
      quiet: Object.fromEntries(Object.entries(quiet).map(([k, w]) => [k, stats(w)])),
      wrong,
    };
  })().then(done, (e) => done({ error: String(e) }));`;

// Where each round's mark arrived in what the pasting terminal read: right after its paste, or the
// rounds in which it arrived elsewhere.
export async function pasteMarksOutOfPlace(file, size, rounds) {
  const whole = rounds * (size + 2);
  await until('the terminal to take every paste', () => fs.existsSync(file) && fs.statSync(file).size >= whole, 60000);
  const fd = fs.openSync(file, 'r');
  const wrong = [];
  try {
    const around = Buffer.alloc(4);
    for (let i = 0; i < rounds; i++) {
      const end = (i + 1) * (size + 2);
      fs.readSync(fd, around, 0, 4, end - 3);
      const letter = String.fromCharCode(97 + i);
      if (around.toString('latin1', 0, 3) !== letter + '|' + i) wrong.push(i);
    }
  } finally {
    fs.closeSync(fd);
  }
  return wrong;
}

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
  {
    // What a large call touches is known from its announcement: calls that touch something else
    // (another file on the same lane, another terminal, the key store's state in a task of its own)
    // go ahead of it; the call after it that touches the same thing still sees it.
    name: `call order: while a 16 MB write or paste is on its way, calls that touch other things answer within ${otherThingMs} ms of a control`,
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const root = path.join(sandbox.home, 'other-things-project');
      fs.mkdirSync(root, { recursive: true });
      fs.writeFileSync(path.join(root, 'other.txt'), 'other');
      const app = await launch(sandbox);
      try {
        // Every call that goes ahead is a call more: a loaded machine takes longer than the driver's
        // usual script time for the rounds.
        await app.session.cmd('POST', '/timeouts', { script: 180000 });
        const pasteOut = path.join(sandbox.home, 'pasted.out');
        for (const scenario of ['file write', 'paste']) {
          const rounds = 2;
          const r = await app.session.execAsync(behindBigScript, scenario, root, rounds, pasteOut, false);
          console.log(`     16 MB ${scenario}: ${JSON.stringify(r)}`);
          assert(!r.error, `the page's run failed: ${r.error}`);
          if (scenario === 'paste') r.wrong = await pasteMarksOutOfPlace(pasteOut, pasteBytes, rounds);
          assertEqual(r.wrong, [], `${scenario}: rounds where the call after it, on the same thing, did not see it`);
          const bound = otherThingMs + r.kinds[control].worstMs;
          for (const [kind, { calls, worstMs }] of Object.entries(r.kinds)) {
            assert(calls >= 3, `${scenario}, ${kind}: only ${calls} calls while it was on its way`);
            assert(worstMs < bound, `${scenario}, ${kind} waited ${worstMs} ms (bound ${otherThingMs} ms past the control's ${r.kinds[control].worstMs} ms)`);
          }
        }
      } finally {
        await app.close();
      }
    },
  },
];
