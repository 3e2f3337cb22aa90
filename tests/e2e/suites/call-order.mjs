// Calls through the real bridge: each call sees every change sent before it, however large the
// message that carried the change.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual } from '../harness.mjs';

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
];
