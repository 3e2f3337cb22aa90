// What holds the memory of workspace switches: heap snapshots of the page after the first switch
// and after N (odd, so that both show the Full Stack deck), taken through the engine's remote
// inspector after a full collection. Prints for both ends the web process's private memory (in
// anonymous and file-backed pages), the engine's account of it by kind, and the live script heap;
// then the classes of script objects that grew, and for each of the largest growths the commonest
// path from a root to its objects: what keeps them.
// Needs the test build (scripts/build test). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_switch_heap.mjs [switches, default 101]
//   REST_MS (default 10000) after the collections; KEEP=<folder> keeps both snapshots there.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, freePort, makeSandbox, sleep } from '../tests/e2e/harness.mjs';
import { openTwoWorkspaces } from './deck_switching.mjs';
import { connectInspector } from './inspector_session.mjs';
import { privatePages, webProcessOf } from './proc_threads.mjs';

const switches = Math.max(3, Number(process.argv[2] || 101)) | 1;
const restMs = Number(process.env.REST_MS || 10000);

// The snapshot's objects (id, size, class) and edges (from, to, kind, name or index).
function readSnapshot(text) {
  const s = JSON.parse(text);
  const nodes = new Map();
  for (let i = 0; i < s.nodes.length; i += 4) nodes.set(s.nodes[i], { size: s.nodes[i + 1], className: s.nodeClassNames[s.nodes[i + 2]] });
  const out = new Map();
  for (let i = 0; i < s.edges.length; i += 4) {
    const from = s.edges[i];
    if (!out.has(from)) out.set(from, []);
    const kind = s.edgeTypes[s.edges[i + 2]];
    const data = s.edges[i + 3];
    out.get(from).push({ to: s.edges[i + 1], label: kind === 'Index' ? '[]' : kind === 'Internal' ? '(internal)' : `.${s.edgeNames[data]}` });
  }
  return { nodes, out };
}

function byClass(snapshot) {
  const classes = new Map();
  for (const { size, className } of snapshot.nodes.values()) {
    const c = classes.get(className) || { size: 0, count: 0 };
    c.size += size;
    c.count += 1;
    classes.set(className, c);
  }
  return classes;
}

// Shortest paths from the root (id 0), as the chain of classes and edges that reaches each object.
function commonestPaths(snapshot, className, depth = 12) {
  const parent = new Map([[0, null]]);
  const queue = [0];
  for (let i = 0; i < queue.length; i++)
    for (const edge of snapshot.out.get(queue[i]) || [])
      if (!parent.has(edge.to)) {
        parent.set(edge.to, { from: queue[i], label: edge.label });
        queue.push(edge.to);
      }
  const paths = new Map();
  for (const [id, node] of snapshot.nodes) {
    if (node.className !== className || !parent.has(id)) continue;
    const chain = [];
    for (let at = id; parent.get(at); at = parent.get(at).from) chain.push(`${snapshot.nodes.get(parent.get(at).from)?.className ?? '?'}${parent.get(at).label}`);
    const key = chain.reverse().slice(-depth).join(' > ');
    paths.set(key, (paths.get(key) || 0) + 1);
  }
  return [...paths].sort((a, b) => b[1] - a[1]).slice(0, 3);
}

const sandbox = makeSandbox('bench-deck-heap');
const port = await freePort();
const env = {
  ...sandbox.env,
  WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`,
  QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS: '1',
};
const app = spawn(appBinary, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
let session = null;
try {
  session = await connectInspector(port);
  await session.waitFor('return !!window.__QD__ && document.readyState === "complete"', 20000);
  const switchTo = await openTwoWorkspaces(session, sandbox);
  const web = webProcessOf(app.pid);
  const take = async (what) => {
    await session.collect();
    await sleep(1000);
    await session.collect();
    await sleep(restMs);
    const pages = Object.fromEntries(Object.entries(privatePages(web)).map(([k, v]) => [k, +(v / 1024).toFixed(1)]));
    const kinds = await session.memoryKinds();
    const text = await session.snapshot();
    if (process.env.KEEP) fs.writeFileSync(path.join(process.env.KEEP, `${what.replace(/\W+/g, '-')}.json`), text);
    const snapshot = readSnapshot(text);
    const live = [...snapshot.nodes.values()].reduce((sum, n) => sum + n.size, 0);
    console.log(`${what}: private ${pages.anonymous} MiB anonymous + ${pages.file} MiB file-backed; by the engine ${JSON.stringify(kinds)}; live script heap ${(live / 1048576).toFixed(1)} MiB in ${snapshot.nodes.size} objects`);
    return { pages, snapshot };
  };
  let first = null;
  for (let i = 1; i <= switches; i++) {
    await switchTo(i);
    if (i === 1) first = await take('after the first switch');
    if (i % 50 === 0) console.log(`  ${i} switches`);
  }
  const last = await take(`after ${switches} switches`);
  const before = byClass(first.snapshot);
  const after = byClass(last.snapshot);
  const grown = [...after]
    .map(([name, c]) => ({ name, size: c.size - (before.get(name)?.size || 0), count: c.count - (before.get(name)?.count || 0) }))
    .filter((g) => g.count > 0)
    .sort((a, b) => b.size - a.size)
    .slice(0, 10);
  console.log(`anonymous private pages grew ${(last.pages.anonymous - first.pages.anonymous).toFixed(1)} MiB; the classes that grew most:`);
  for (const g of grown) console.log(`  ${g.name.padEnd(28)} +${(g.size / 1024).toFixed(1)} KiB in ${g.count} more objects`);
  for (const g of grown.slice(0, 3)) {
    console.log(`what reaches the ${g.name} objects after ${switches} switches:`);
    for (const [chain, count] of commonestPaths(last.snapshot, g.name)) console.log(`  ${count}: ${chain || '(a root itself)'}`);
  }
} finally {
  session?.close();
  app.kill('SIGTERM');
  await new Promise((done) => (app.exitCode === null ? app.once('exit', done) : done()));
  sandbox.cleanup();
}
