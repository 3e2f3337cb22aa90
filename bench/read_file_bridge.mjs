// A 64 MiB project file read from page script through the whole chain (dispatcher, bridge
// envelope, JavaScriptCore string, the web process): the page's wall time and the rise of the
// app process's peak resident set over what it held just before. Run inside Xvfb and a D-Bus
// session (as root, to reset the peak through /proc/<pid>/clear_refs):
//   xvfb-run -a dbus-run-session -- node bench/read_file_bridge.mjs [runs, default 3]
// QD_E2E_APP_BINARY picks the binary, as for the end-to-end suites.
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, launch, makeSandbox } from '../tests/e2e/harness.mjs';
import { appPid } from '../tests/e2e/suites/shell.mjs';

const MiB = 1024 * 1024;
const runs = Number(process.argv[2] || 3);

function status(pid, key) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key + ':'));
  return Number(line.replace(/\D+/g, '')) / 1024;
}

const sandbox = makeSandbox('bench-read-file');
const root = path.join(sandbox.home, 'project');
fs.mkdirSync(root, { recursive: true });
// Source-like ASCII text: JavaScriptCore keeps it as 8-bit characters.
const line = 'const label = "value \\"quoted\\"";\tif (x) { return a; } // 0123456789 abcdefghijklmnop\n';
fs.writeFileSync(path.join(root, 'big.txt'), line.repeat(Math.ceil((64 * MiB) / line.length)).slice(0, 64 * MiB));

const app = await launch(sandbox);
try {
  const pid = appPid(sandbox);
  for (let i = 0; i < runs; i++) {
    const before = status(pid, 'VmRSS');
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const r = await app.session.execAsync(`const [root, done] = arguments;
      const t = performance.now();
      window.__QD__.invoke('read_workspace_file', { workspaceRoot: root, relativePath: 'big.txt' })
        .then((text) => done({ ms: performance.now() - t, length: text.length }), (e) => done({ error: String(e) }));`, root);
    const peak = status(pid, 'VmHWM');
    if (r.error) throw new Error(r.error);
    console.log(`run ${i + 1}: ${(r.ms / 1000).toFixed(2)} s in the page, ${(r.length / MiB).toFixed(1)} MiB of text; ` +
      `app peak RSS ${peak.toFixed(0)} MiB over ${before.toFixed(0)} MiB before (${((peak - before) / 64).toFixed(2)}x the file)`);
  }
} finally {
  await app.close();
  sandbox.cleanup();
}
