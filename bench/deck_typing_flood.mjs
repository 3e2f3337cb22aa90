// Typing in one deck pane while another floods, in the real window: the time from a key to its
// echo drawn in the typing pane when all is quiet and while the other pane prints a file as fast
// as it can, and the flooding pane's rate with the typing beside it against its rate alone. Rounds
// alternate the order of the quiet keys, the flood alone and the flood with keys. Prints each
// round and the totals: quiet median, flooding median and worst, and the rate ratio. Needs the
// test build. Run inside Xvfb and a D-Bus session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" ./tests/support/with-session node bench/deck_typing_flood.mjs [MB] [rounds]
import os from 'node:os';
import path from 'node:path';

import { makeSandbox } from '../tests/e2e/harness.mjs';
import { LETTERS, drawnTimes, floodFile, floodRun, median, openTwoShells, typeKeys } from '../tests/e2e/terminal-probes.mjs';

const megabytes = Number(process.argv[2] || 120);
const rounds = Math.max(1, Number(process.argv[3] || 3));
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

const sandbox = makeSandbox('bench-deck-typing');
const flood = floodFile(path.join(sandbox.root, 'flood.txt'), megabytes);
const app = await openTwoShells(sandbox);
const { session } = app;
const ms = (xs) => xs.map((t) => t.toFixed(0)).join(' ');
try {
  // Warm both paths up, not counted.
  await typeKeys(session, 'typing', LETTERS);
  await floodRun(session, floodFile(path.join(sandbox.root, 'warm.txt'), 10), 'warm');

  const quiet = [];
  const busy = [];
  const ratios = [];
  for (let r = 0; r < rounds; r++) {
    const steps = r % 2 === 0 ? ['quiet', 'alone', 'typing'] : ['typing', 'alone', 'quiet'];
    let roundQuiet, alone, during;
    for (const step of steps) {
      if (step === 'quiet') roundQuiet = drawnTimes(await typeKeys(session, 'typing', LETTERS));
      else if (step === 'alone') alone = await floodRun(session, flood, `alone-${r}`);
      else during = await floodRun(session, flood, `typing-${r}`, { typing: true });
    }
    const roundBusy = drawnTimes(during.keys);
    quiet.push(...roundQuiet);
    busy.push(...roundBusy);
    ratios.push(during.rate / alone.rate);
    console.log(`round ${r + 1} (${steps.join(', ')}): quiet median ${median(roundQuiet).toFixed(1)} ms (${ms(roundQuiet)}); ` +
      `flooding median ${median(roundBusy).toFixed(1)} ms, worst ${Math.max(...roundBusy).toFixed(1)} ms (${ms(roundBusy)})` +
      `${during.stillFlooding ? '' : ' [the flood ended before the last key]'}; flood ${during.rate.toFixed(1)} MB/s with typing, ` +
      `${alone.rate.toFixed(1)} MB/s alone (${(during.rate / alone.rate).toFixed(2)}); the flooding pane drew ` +
      `${alone.frames.toFixed(1)} frames a second alone, ${during.frames.toFixed(1)} with typing; load ${load()}`);
  }
  console.log(`deck typing while flooding (${(flood.bytes / 1e6).toFixed(0)} MB, ${rounds} rounds, ${LETTERS.length} keys each): ` +
    `quiet median ${median(quiet).toFixed(1)} ms; flooding median ${median(busy).toFixed(1)} ms ` +
    `(${(median(busy) / median(quiet)).toFixed(2)}x quiet), worst ${Math.max(...busy).toFixed(1)} ms; ` +
    `flooding pane's rate with typing / alone ${median(ratios).toFixed(2)}; load ${load()}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
