// How long small calls wait while a large argument is on its way through the bridge: a 16 MB file
// write and a 16 MB paste. Calls that touch something else (another file on the same lane, another
// terminal, the key store's state in a task of its own) go between the large message's parts; the
// call sent right after it that touches the same thing keeps its place and sees it. Prints the
// median and worst wait of each call kind, quiet and behind the large call. Run inside Xvfb and a
// D-Bus session:
//   xvfb-run -a dbus-run-session -- node bench/bridge_small_behind_big.mjs [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launch, makeSandbox } from '../tests/e2e/harness.mjs';
import { behindBigScript, pasteBytes, pasteMarksOutOfPlace } from '../tests/e2e/suites/call-order.mjs';

const rounds = Number(process.argv[2] || 5);

const sandbox = makeSandbox('bench-small-behind-big');
const root = path.join(sandbox.home, 'project');
fs.mkdirSync(root, { recursive: true });
fs.writeFileSync(path.join(root, 'other.txt'), 'other');
const app = await launch(sandbox);
try {
  console.log(`load average at start: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const ms = (x) => `${x} ms`.padStart(8);
  await app.session.cmd('POST', '/timeouts', { script: 600000 });
  const pasteOut = path.join(sandbox.home, 'pasted.out');
  for (const scenario of ['file write', 'paste']) {
    const r = await app.session.execAsync(behindBigScript, scenario, root, rounds, pasteOut, true);
    if (r.error) throw new Error(r.error);
    if (scenario === 'paste') r.wrong = await pasteMarksOutOfPlace(pasteOut, pasteBytes, rounds);
    console.log(`16 MB ${scenario}, ${rounds} rounds; the call after it on the same thing kept its place ` +
      `in ${rounds - r.wrong.length} of ${rounds}`);
    for (const [kind, behind] of Object.entries(r.kinds)) {
      const quiet = r.quiet[kind];
      console.log(`  ${kind.padEnd(36)} quiet median ${ms(quiet.medianMs)} worst ${ms(quiet.worstMs)}; ` +
        `behind it median ${ms(behind.medianMs)} worst ${ms(behind.worstMs)} (${behind.calls} calls)`);
    }
  }
  console.log(`load average at end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
