// How long small calls wait while a large argument is on its way through the bridge (a big file
// write, a big paste). Small calls of other kinds go between the large message's parts; a read of
// the file being written keeps its place behind the write. Run inside Xvfb and a D-Bus session:
//   xvfb-run -a dbus-run-session -- node bench/bridge_small_behind_big.mjs [MiB] [rounds]
import fs from 'node:fs';
import path from 'node:path';

import { launch, makeSandbox } from '../tests/e2e/harness.mjs';

const mib = Number(process.argv[2] || 16);
const rounds = Number(process.argv[3] || 5);

const sandbox = makeSandbox('bench-small-behind-big');
const root = path.join(sandbox.home, 'project');
fs.mkdirSync(root, { recursive: true });
const app = await launch(sandbox);
try {
  const r = await app.session.execAsync(`const [root, mib, rounds, done] = arguments;
    (async () => {
      const invoke = window.__QD__.invoke;
      const file = { workspaceRoot: root, relativePath: 'big.txt' };
      const pty = await invoke('pty_spawn', { options: { shell: '/bin/cat', cols: 80, rows: 24 } });
      const kinds = {
        'app_version (GTK thread)': () => invoke('app_version', {}),
        'settings_get (settings lane)': () => invoke('settings_get', {}),
        'pty_write (a terminal)': () => invoke('pty_write', { payload: { id: pty, data: 'k' } }),
        'path_exists (the file lane: waits)': () => invoke('path_exists', { path: root + '/other.txt' }),
      };
      const waits = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
      const quiet = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
      const writes = [];
      const reads = [];
      for (const [kind, call] of Object.entries(kinds))
        for (let i = 0; i < 20; i++) {
          const t = performance.now();
          await call();
          quiet[kind].push(performance.now() - t);
        }
      for (let i = 0; i < rounds; i++) {
        const content = String.fromCharCode(97 + i).repeat(mib << 20);
        await new Promise((r) => setTimeout(r, 200));
        const started = performance.now();
        let writing = true;
        const written = invoke('write_workspace_file', { payload: { ...file, content } }).finally(() => { writing = false; });
        const read = invoke('read_workspace_file', file).then((t) => ({ ms: performance.now() - started, same: t === content }));
        const probes = Object.entries(kinds).map(async ([kind, call]) => {
          while (writing) {
            const t = performance.now();
            await call();
            waits[kind].push(performance.now() - t);
            await new Promise((r) => setTimeout(r, 5));
          }
        });
        await written;
        writes.push(performance.now() - started);
        reads.push(await read);
        await Promise.all(probes);
      }
      await invoke('pty_kill', { id: pty });
      const stats = (xs) => {
        const s = [...xs].sort((a, b) => a - b);
        return { calls: s.length, median: s[s.length >> 1], worst: s[s.length - 1] };
      };
      return {
        kinds: Object.keys(kinds).map((k) => ({ kind: k, quiet: stats(quiet[k]), behind: stats(waits[k]) })),
        writes: stats(writes),
        reads: { ...stats(reads.map((x) => x.ms)), allSawTheWrite: reads.every((x) => x.same) },
      };
    })().then(done, (e) => done({ error: String(e) }));`, root, mib, rounds);
  if (r.error) throw new Error(r.error);
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`${mib} MiB write_workspace_file, ${rounds} rounds: the write took median ${ms(r.writes.median)}, worst ${ms(r.writes.worst)}`);
  for (const { kind, quiet, behind } of r.kinds)
    console.log(`  ${kind.padEnd(38)} quiet median ${ms(quiet.median).padStart(9)}; while the write is on its way: ` +
      `median ${ms(behind.median).padStart(9)}, worst ${ms(behind.worst).padStart(9)} (${behind.calls} calls)`);
  console.log(`  read of the written file, sent right after the write: answered after median ${ms(r.reads.median)}, ` +
    `worst ${ms(r.reads.worst)}; every read saw the write: ${r.reads.allSawTheWrite}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
