// Typing in one deck pane while another prints as fast as it can, in the real window: each pane's
// output waits only for its own emulator, so the busy one does not pace the echo of the other,
// and the busy one loses next to nothing to the typing.
import path from 'node:path';

import { assert } from '../harness.mjs';
import { LETTERS, drawnTimes, floodFile, floodRun, median, openTwoShells, typeKeys } from '../terminal-probes.mjs';

export const tests = [
  {
    name: 'deck typing: a key echoes quickly in one pane while another floods, and the flood keeps its pace',
    // Held to a time: it runs alone, after the untimed tests, as the other timing checks do.
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const flood = floodFile(path.join(sandbox.root, 'flood.txt'), 120);
      const app = await openTwoShells(sandbox);
      const { session } = app;
      try {
        const quiet = drawnTimes(await typeKeys(session, 'typing', LETTERS));
        // The flood's own pace, before and after the one with typing beside it.
        const alone = [(await floodRun(session, flood, 'alone-1')).rate];
        const during = await floodRun(session, flood, 'typed', { typing: true });
        alone.push((await floodRun(session, flood, 'alone-2')).rate);
        const busy = drawnTimes(during.keys);
        const aloneRate = (alone[0] + alone[1]) / 2;
        const figures = `quiet median ${median(quiet).toFixed(1)} ms; while the other pane floods median ` +
          `${median(busy).toFixed(1)} ms, worst ${Math.max(...busy).toFixed(1)} ms ` +
          `(${busy.map((t) => t.toFixed(0)).join(' ')}; reaching the emulator after ` +
          `${during.keys.map((k) => (k.arrived ?? -1).toFixed(0)).join(' ')}); flood ${during.rate.toFixed(1)} MB/s with typing, ` +
          `${alone.map((r) => r.toFixed(1)).join(' and ')} MB/s alone`;
        console.log(`     ${figures}`);
        assert(during.stillFlooding, `the flood ended before the last key: ${figures}`);
        assert(median(busy) <= 2 * median(quiet), `echo median while flooding above twice the quiet one: ${figures}`);
        assert(Math.max(...busy) < 100, `slowest echo while flooding: ${figures}`);
        assert(during.rate >= 0.9 * aloneRate, `the flood's pace with typing beside it: ${figures}`);
      } finally {
        await app.close();
      }
    },
  },
];
