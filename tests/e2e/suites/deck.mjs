// Terminal flow control in the real app: output of a session that no pane has claimed is held by
// the page's router, which keeps the native side's events unacknowledged, so the child blocks on
// its writes; once the router drops the id (10 s unclaimed), output flows again.
import fs from 'node:fs';

import { assert, sleep } from '../harness.mjs';

function findProcess(argv) {
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (cmdline.join('\0') === argv.join('\0')) return Number(name);
    } catch {}
  }
  return null;
}

// Bytes the process has written so far.
function written(pid) {
  const io = fs.readFileSync(`/proc/${pid}/io`, 'utf8');
  return Number(/^wchar: (\d+)$/m.exec(io)[1]);
}

// Page side: counts each session's output events, then spawns yes; resolves to the session id.
const spawnCounted = `const [tag, done] = arguments;
  (async () => {
    const qd = window.__QD__;
    window.deckHeld = new Map();
    await qd.listen('pty-output', (p) => window.deckHeld.set(p.id, (window.deckHeld.get(p.id) || 0) + 1));
    const id = await qd.invoke('pty_spawn', { options: { shell: '/usr/bin/yes', args: [tag], cols: 80, rows: 24 } });
    done({ id });
  })().catch((e) => done({ error: String(e) }));`;

const counts = (session, id) => session.exec('return (window.deckHeld.get(arguments[0]) || 0);', id);

export const tests = [
  {
    name: 'deck: a session no pane claims stays at four output events while held, then flows once dropped',
    async run({ session }) {
      const tag = `deck-held-${process.pid}-${Date.now()}`;
      const spawned = await session.execAsync(spawnCounted, tag);
      assert(spawned.id, `pty_spawn (${JSON.stringify(spawned)})`);
      const { id } = spawned;
      const spawnedAt = Date.now();
      let pid = null;
      try {
        for (let i = 0; i < 100 && pid === null; i++) {
          pid = findProcess(['/usr/bin/yes', tag]);
          if (pid === null) await sleep(20);
        }
        assert(pid !== null, 'the yes process');
        await sleep(1500);
        const heldEvents = await counts(session, id);
        const heldBytes = written(pid);
        await sleep(1500);
        assert(heldEvents === 4, `output events while held: ${heldEvents}`);
        assert((await counts(session, id)) === 4, 'still four output events');
        const more = written(pid) - heldBytes;
        assert(more === 0, `the child wrote ${more} bytes while held`);
        // The router lets go of an id nobody claimed after 10 s.
        await sleep(Math.max(0, spawnedAt + 11_500 - Date.now()));
        const before = await counts(session, id);
        const bytesBefore = written(pid);
        await sleep(1000);
        const after = await counts(session, id);
        assert(after > before + 20, `output flows again once dropped: ${before} -> ${after} events`);
        assert(written(pid) > bytesBefore, 'the child writes again');
      } finally {
        await session.invoke('pty_kill', { id });
        if (pid !== null) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
    },
  },
  {
    // A batch the old page never settled must not keep the session blocked for good.
    name: 'deck: output held by a page that reloads goes on to the new page',
    async run({ session }) {
      const tag = `deck-reload-${process.pid}-${Date.now()}`;
      const spawned = await session.execAsync(spawnCounted, tag);
      assert(spawned.id, `pty_spawn (${JSON.stringify(spawned)})`);
      const { id } = spawned;
      try {
        await session.waitFor('return window.deckHeld.get(arguments[0]) === 4', 5000, id);
        await session.cmd('POST', '/refresh', {});
        await session.waitFor('return !!(window.__QD__)', 10000);
        await session.execAsync(`const done = arguments[0];
          window.deckHeld = new Map();
          window.__QD__.listen('pty-output', (p) => window.deckHeld.set(p.id, (window.deckHeld.get(p.id) || 0) + 1))
            .then(() => done(true), (e) => done(String(e)));`);
        await session.waitFor('return (window.deckHeld.get(arguments[0]) || 0) > 0', 8000, id);
      } finally {
        await session.invoke('pty_kill', { id });
        const pid = findProcess(['/usr/bin/yes', tag]);
        if (pid !== null) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}
        }
      }
    },
  },
];
