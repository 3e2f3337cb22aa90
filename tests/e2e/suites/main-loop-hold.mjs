// How long a large message holds the app's main thread. The test build's main-loop probe notes the
// longest gap between runs of a short timer; each call of `test_main_loop_gap` answers the longest
// gap since the previous one.
import fs from 'node:fs';
import path from 'node:path';

import { assert, launch } from '../harness.mjs';

// A main thread that is never held still sees gaps of a few milliseconds on a busy machine; a
// message decoded where it arrives held it for hundreds.
const boundMs = 100;
const rounds = 3;
const messageBytes = 16 << 20;

// Each case's arguments; the page puts the large text where a value is null. `answered`: what the
// call must answer, when not "ok".
const cases = [
  { what: 'a 16 MB file write', cmd: 'write_workspace_file', args: (root) => ({ payload: { workspaceRoot: root, relativePath: 'big.txt', content: null } }) },
  { what: 'a 16 MB argument to a command that does not exist', cmd: 'no_such_command', args: () => ({ content: null }) },
  { what: 'a 16 MB checksum to the update download', cmd: 'download_drelvaunt_update', args: () => ({ url: 'https://updates.example/a.deb', sha256: null, signatureUrl: 'https://updates.example/a.deb.sig' }), answered: /./ },
  { what: 'a 16 MB path to the update install', cmd: 'install_drelvaunt_update', args: () => ({ path: null }), answered: /./ },
];

export const tests = [
  {
    // A large message reaches the app in parts: text that is not ASCII, surrogate pairs among it,
    // must come through whole wherever the parts are cut: the first two texts hold pairs at both
    // parities, so some cut falls between the halves of a pair.
    name: 'main loop: a large write of text that is not ASCII reads back unchanged',
    async run({ session, sandbox }) {
      const root = path.join(sandbox.home, 'parts-project');
      fs.mkdirSync(root, { recursive: true });
      const r = await session.execAsync(`const [root, done] = arguments;
        (async () => {
          const file = { workspaceRoot: root, relativePath: 'f.txt' };
          const wrong = [];
          for (const [i, content] of ['\u{1F600}'.repeat(600000), 'a' + '\u{1F600}'.repeat(600000), 'a\u00e9\u{1F600}'.repeat(400000), '\u20ac'.repeat(1 << 21)].entries()) {
            await window.__QD__.invoke('write_workspace_file', { payload: { ...file, content } });
            if ((await window.__QD__.invoke('read_workspace_file', file)) !== content) wrong.push(i);
          }
          return { wrong };
        })().then(done, (e) => done({ error: String(e) }));`, root);
      assert(!r.error && r.wrong.length === 0, `texts that did not read back: ${JSON.stringify(r)}`);
    },
  },
  {
    // A page that goes away while it sends a large message leaves the rest unsent; what it sent
    // must not become the start of the next page's first large message.
    name: 'main loop: a reload in the middle of a large message spoils no later one',
    async run({ session, sandbox }) {
      const root = path.join(sandbox.home, 'reload-project');
      fs.mkdirSync(root, { recursive: true });
      const file = { workspaceRoot: root, relativePath: 'f.txt' };
      await session.exec(`const file = arguments[0];
        window.__beforeReload = true;
        window.__QD__.invoke('write_workspace_file', { payload: { ...file, content: 'x'.repeat(32 << 20) } }).catch(() => {});
        setTimeout(() => location.reload(), 30);`, file);
      await session.waitFor('return !!window.__QD__ && document.readyState === "complete" && !window.__beforeReload', 20000);
      const content = 'y'.repeat(2 << 20);
      const r = await session.execAsync(`const [file, content, done] = arguments;
        window.__QD__.invoke('write_workspace_file', { payload: { ...file, content } })
          .then(() => window.__QD__.invoke('read_workspace_file', file))
          .then((t) => done({ same: t === content, length: t.length, xs: t.split('x').length - 1 }), (e) => done({ error: String(e) }));`, file, content);
      assert(r.same, `the write after the reload: ${JSON.stringify(r).slice(0, 500)}`);
    },
  },
  {
    // Large replies wait in the app until the page has fetched their parts: many at once must all
    // come through whole, however many are waiting together.
    name: 'main loop: forty large replies at once each read back whole',
    async run({ session, sandbox }) {
      const root = path.join(sandbox.home, 'many-project');
      fs.mkdirSync(root, { recursive: true });
      for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(root, `f${i}.txt`), String(i % 10).repeat(600 * 1024 + i));
      const r = await session.execAsync(`const [root, done] = arguments;
        (async () => {
          const reads = [];
          for (let i = 0; i < 40; i++) reads.push(window.__QD__.invoke('read_workspace_file', { workspaceRoot: root, relativePath: 'f' + i + '.txt' })
            .then((t) => (t === String(i % 10).repeat(600 * 1024 + i) ? null : 'f' + i + ': ' + t.length + ' chars'), (e) => 'f' + i + ': ' + String(e)));
          return { wrong: (await Promise.all(reads)).filter((w) => w) };
        })().then(done, (e) => done({ error: String(e) }));`, root);
      assert(!r.error && r.wrong.length === 0, `replies that did not come whole: ${JSON.stringify(r).slice(0, 2000)}`);
    },
  },
  {
    // A reply of tens of MB (a relayed download, a whole file) is built on a worker; the main
    // thread only hands it to the page.
    name: `main loop: the reply of a 48 MB file read holds the main thread under ${boundMs} ms`,
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const root = path.join(sandbox.home, 'reply-project');
      fs.mkdirSync(root, { recursive: true });
      fs.writeFileSync(path.join(root, 'big.txt'), 'q'.repeat(48 << 20));
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_MAIN_GAP = '1';
      const app = await launch(sandbox);
      try {
        const r = await app.session.execAsync(`const [root, rounds, done] = arguments;
          (async () => {
            const gap = async () => (await window.__QD__.invoke('test_main_loop_gap', {})).longestGapMs;
            const held = [];
            for (let i = 0; i < rounds; i++) {
              await new Promise((r) => setTimeout(r, 300));
              await gap();
              const text = await window.__QD__.invoke('read_workspace_file', { workspaceRoot: root, relativePath: 'big.txt' });
              held.push({ ms: await gap(), length: text.length });
            }
            return { held };
          })().then(done, (e) => done({ error: String(e) }));`, root, rounds);
        console.log(`     48 MB reply: held ${JSON.stringify(r.held)}`);
        assert(!r.error, `the page's run failed: ${r.error}`);
        for (const { ms, length } of r.held) {
          assert(length === 48 << 20, `the reply carried ${length} characters`);
          assert(ms < boundMs, `the main thread was held ${ms} ms (bound ${boundMs} ms): ${JSON.stringify(r.held)}`);
        }
      } finally {
        await app.close();
      }
    },
  },
  ...cases.map(({ what, cmd, args, answered: expected }) => ({
  name: `main loop: ${what} holds the main thread under ${boundMs} ms`,
  timed: true,
  noSession: true,
  async run({ sandbox }) {
    const root = path.join(sandbox.home, 'hold-project');
    fs.mkdirSync(root, { recursive: true });
    sandbox.env.QUELMARIS_DRELVAUNT_TEST_MAIN_GAP = '1';
    const app = await launch(sandbox);
    try {
      const r = await app.session.execAsync(`const [cmd, template, bytes, rounds, done] = arguments;
        (async () => {
          const fill = (v, content) => Object.fromEntries(Object.entries(v).map(([k, x]) =>
            [k, x === null ? content : x && typeof x === 'object' ? fill(x, content) : x]));
          const gap = async () => (await window.__QD__.invoke('test_main_loop_gap', {})).longestGapMs;
          const pause = (ms) => new Promise((r) => setTimeout(r, ms));
          // The probe must see an idle loop as idle, or it measures nothing.
          await gap();
          await pause(500);
          const idle = await gap();
          const held = [];
          for (let i = 0; i < rounds; i++) {
            const content = String.fromCharCode(97 + i).repeat(bytes);
            await pause(300);
            await gap();
            const answer = await window.__QD__.invoke(cmd, fill(template, content)).then(() => 'ok', (e) => String(e));
            held.push({ ms: await gap(), answer });
          }
          return { idle, held };
        })().then(done, (e) => done({ error: String(e) }));`, cmd, args(root), messageBytes, rounds);
      console.log(`     ${what}: idle ${JSON.stringify(r.idle)} ms, held ${JSON.stringify(r.held)}`);
      assert(!r.error, `the page's run failed: ${r.error}`);
      assert(r.idle > 0 && r.idle < boundMs, `an idle main loop measured ${r.idle} ms`);
      for (const { ms } of r.held) assert(ms < boundMs, `the main thread was held ${ms} ms (bound ${boundMs} ms): ${JSON.stringify(r.held)}`);
      const answered = expected ?? (cmd === 'no_such_command' ? /not found/ : /^ok$/);
      for (const { answer } of r.held) assert(answered.test(answer), `${cmd} answered ${answer}`);
      if (cmd === 'write_workspace_file')
        assert(fs.statSync(path.join(root, 'big.txt')).size === messageBytes, 'the last write reached the file');
    } finally {
      await app.close();
    }
  },
})),
];
