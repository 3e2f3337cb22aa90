// Project files through the real bridge: a file at the size limit arrives whole while the window
// keeps answering; larger ones, however large, are refused at once.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual } from '../harness.mjs';

const MiB = 1024 * 1024;
const tooLarge = 'This file is larger than 64 MiB; Drelvaunt does not open files that large';

function makeProject(sandbox) {
  const root = path.join(sandbox.home, 'big-project');
  fs.mkdirSync(root, { recursive: true });
  const line = 'const label = "caf\u00e9 \u2192 value"; // 0123456789 abcdefghijklmnopqrstuvwxyz\n';
  const chunk = Buffer.from(line.repeat(Math.ceil(MiB / Buffer.byteLength(line))));
  const fd = fs.openSync(path.join(root, 'big.txt'), 'w');
  let left = 64 * MiB;
  while (left > 0) {
    // Whole lines only, so the file ends on a character boundary; the last piece is padding.
    const piece = left >= chunk.length ? chunk : Buffer.alloc(left, 'x');
    fs.writeSync(fd, piece);
    left -= piece.length;
  }
  fs.closeSync(fd);
  fs.writeFileSync(path.join(root, 'over.txt'), '');
  fs.truncateSync(path.join(root, 'over.txt'), 64 * MiB + 1);
  fs.writeFileSync(path.join(root, 'huge.log'), '');
  fs.truncateSync(path.join(root, 'huge.log'), 3 * 1024 * MiB);
  return root;
}

export const tests = [
  {
    name: 'files: a 64 MiB project file arrives whole while the window answers; larger ones are refused',
    async run({ session, sandbox }) {
      const root = makeProject(sandbox);
      const big = await session.execAsync(`const [root, done] = arguments;
        const order = [];
        const read = window.__QD__.invoke('read_workspace_file', { workspaceRoot: root, relativePath: 'big.txt' })
          .then((text) => { order.push('read'); return text; });
        // A command that runs on the GTK thread, called after the read has started.
        const probe = window.__QD__.invoke('platform').then(() => order.push('platform'));
        Promise.all([read, probe]).then(([text]) => done({
          order, length: text.length, head: text.slice(0, 14), tail: text.slice(-4),
        }), (e) => done({ error: String(e) }));`, root);
      assertEqual(big.error, undefined, 'the read failed');
      assertEqual(big.order, ['platform', 'read'], 'the window answered while the file was read');
      assertEqual(big.head, 'const label = ', 'start of the text');
      assertEqual(big.tail, 'xxxx', 'end of the text');
      assert(big.length > 60 * MiB && big.length <= 64 * MiB, `length ${big.length} in UTF-16 units`);

      for (const name of ['over.txt', 'huge.log']) {
        const r = await session.invoke('read_workspace_file', { workspaceRoot: root, relativePath: name });
        assertEqual(r, { ok: false, error: tooLarge }, name);
      }
    },
  },
];
