// The Main Agent pane's output pipeline over a 50 MB agent session in 64 KiB chunks, against a
// headless xterm.js writing the same chunks, in one Node process. The pipeline runs in front of
// the terminal on every output, so it has to be well faster than the terminal's parser or it
// would become the pane's narrowest point. Run: npm ci && npm run bench (in this folder).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';
import xterm from '@xterm/headless';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../ui');
const { rolldown } = await import(pathToFileURL(path.join(ui, 'node_modules/rolldown/dist/index.mjs')).href).catch(
  () => createRequire(path.join(ui, 'package.json'))('rolldown'),
);

// The pipeline as the page runs it, bundled from its sources.
const out = mkdtempSync(path.join(tmpdir(), 'qd-deck-bench-'));
let pipelineModule;
try {
  const bundle = await rolldown({ input: path.join(ui, 'src/deck/pipeline.ts') });
  await bundle.write({ file: path.join(out, 'pipeline.mjs'), format: 'esm' });
  pipelineModule = await import(pathToFileURL(path.join(out, 'pipeline.mjs')).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
const { createMainAgentPipeline } = pipelineModule;

const TOTAL = Number(process.env.QD_BENCH_BYTES || 50 * 1000 * 1000);
const CHUNK = 64 * 1024;

// A session's worth of typical output: coloured tool lines, code, deck and runtime events, think
// spans and code-plan echoes, with CR LF line ends.
const block = [
  '\x1b[1;36m▶ read_file\x1b[0m src/components/App.tsx\r\n',
  ...Array.from({ length: 30 }, (_, i) => `   ${String(i + 1).padStart(4)} │ export function Item${i}({ value }: Props) { return <li>{value}</li>; }\r\n`),
  '@quelmaris-deck:{"type":"tool_start","tool":"write_file"}\r\n',
  '<think>The component needs a key on each item; check the list renderer.</think>Updating the list\r\n',
  '{"event":"sub_agent_output","agent_id":"a1","payload":{"output":"ran 12 tests, all passed"}}\r\n',
  '@quelmaris-orvik:{"workspace_type":"web","analysis":"ok","instruction_count":3,"executed":false}\r\n',
  '\x1b[32m✓\x1b[0m wrote src/components/List.tsx (2.1 KB) — ünïcödé 😀\r\n',
  '@quelmaris-deck:{"type":"tool_end","success":true}\r\n',
].join('');
let transcript = '';
while (transcript.length < TOTAL) transcript += block;
const chunks = [];
for (let at = 0; at < transcript.length; at += CHUNK) chunks.push(transcript.slice(at, at + CHUNK));
const megabytes = Buffer.byteLength(transcript) / 1e6;

function runPipeline() {
  let events = 0;
  let shown = 0;
  const pipeline = createMainAgentPipeline({
    v4: true,
    handleDeckEvent: () => events++,
    handleV4RuntimeEvent: () => events++,
    recheckAuth: () => {},
    activity: { mark: () => {}, dispose: () => {} },
    timers: { setTimeout: () => 0, clearTimeout: () => {} },
  });
  const t = performance.now();
  for (const c of chunks) shown += pipeline.feed(c).length;
  shown += pipeline.end().length;
  return { ms: performance.now() - t, events, shown };
}

async function runTerminal() {
  const term = new xterm.Terminal({ cols: 120, rows: 40, scrollback: 1000, allowProposedApi: true });
  const t = performance.now();
  await new Promise((resolve) => {
    for (let i = 0; i < chunks.length; i++) term.write(chunks[i], i === chunks.length - 1 ? resolve : undefined);
  });
  const ms = performance.now() - t;
  term.dispose();
  return { ms };
}

// A warm-up round of each, then the measured one.
runPipeline();
await runTerminal();
const pipe = runPipeline();
const term = await runTerminal();
const rate = (ms) => (megabytes / (ms / 1000)).toFixed(1);
console.log(`transcript: ${megabytes.toFixed(1)} MB in ${chunks.length} chunks of 64 KiB`);
console.log(`pipeline:   ${pipe.ms.toFixed(0)} ms, ${rate(pipe.ms)} MB/s (${pipe.events} events, ${pipe.shown} characters shown)`);
console.log(`xterm.js:   ${term.ms.toFixed(0)} ms, ${rate(term.ms)} MB/s`);
console.log(`pipeline is ${(term.ms / pipe.ms).toFixed(1)}x faster than the terminal`);
