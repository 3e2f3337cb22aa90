// A code-plan body replacement on a large real file (React DOM's development client bundle,
// about 1 MB) against two bare parses of the same text, in one Node process. The step parses
// the file, walks the tree, splices and parses the result again, so everything but the two
// parses should stay small: the walk and the splice have to be linear. Aim: at most 1.5 times
// the two parses. Run: node bench/codeplan_replace_body.mjs [rounds, default 7]
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../ui');
const requireUi = createRequire(path.join(ui, 'package.json'));
const { rolldown } = requireUi('rolldown');
const parserPath = requireUi.resolve('@babel/parser');
const { parse } = requireUi('@babel/parser');

// The transformer as the page runs it, bundled from its sources; both sides share one parser.
const out = mkdtempSync(path.join(tmpdir(), 'qd-codeplan-bench-'));
let transformer;
try {
  const bundle = await rolldown({ input: path.join(ui, 'src/codeplan/astTransformer.ts'), external: ['@babel/parser'] });
  const { output } = await bundle.generate({ format: 'esm' });
  const code = output[0].code.replace(/(["'])@babel\/parser\1/g, JSON.stringify(pathToFileURL(parserPath).href));
  writeFileSync(path.join(out, 'transformer.mjs'), code);
  transformer = await import(pathToFileURL(path.join(out, 'transformer.mjs')).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
const { applyAstMutation, findAstNodes } = transformer;

const filePath = 'react-dom-client.development.js';
const source = readFileSync(path.join(ui, 'node_modules/react-dom/cjs', filePath), 'utf8');
const options = { sourceType: 'unambiguous', errorRecovery: false, plugins: [] };

// A function whose name occurs once, near the end, so the walk covers the whole tree.
const functions = findAstNodes(parse(source, options), (n) => n.type === 'FunctionDeclaration' && n.id);
const counts = new Map();
for (const f of functions) counts.set(f.id.name, (counts.get(f.id.name) ?? 0) + 1);
const target = functions.filter((f) => counts.get(f.id.name) === 1).at(-1).id.name;

const rounds = Number(process.argv[2] || 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (fn) => {
  const t = performance.now();
  fn();
  return performance.now() - t;
};

const mutate = () => {
  const r = applyAstMutation({ source, operation: 'REPLACE_BODY', targetNode: target, codePayload: 'return null;', filePath });
  if (!r.applied) throw new Error(`nothing applied to ${target}`);
};
const twoParses = () => {
  parse(source, options);
  parse(source, options);
};

for (let i = 0; i < 2; i++) {
  mutate();
  twoParses();
}
const stepTimes = [];
const parseTimes = [];
for (let i = 0; i < rounds; i++) {
  stepTimes.push(time(mutate));
  parseTimes.push(time(twoParses));
}
const step = median(stepTimes);
const parses = median(parseTimes);
console.log(`file: ${filePath}, ${source.length} characters, target ${target}`);
console.log(`REPLACE_BODY: ${step.toFixed(1)} ms (median of ${rounds})`);
console.log(`two bare parses: ${parses.toFixed(1)} ms (median of ${rounds})`);
console.log(`ratio: ${(step / parses).toFixed(2)} (aim: at most 1.50)`);
