// Typing in one deck pane while another prints as fast as it can, in the real window: each pane's
// output waits only for its own emulator, so the busy one does not pace the echo of the other,
// and the busy one loses next to nothing to the typing. The busy one draws a few frames a second:
// enough to be seen scrolling, few enough to leave the page to the parse and to the other pane.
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
        // One round: the quiet echo, the flood alone, the flood with typing beside it, the flood
        // alone again. Answers what a bound missed, or nothing.
        const round = async (n) => {
          const quiet = drawnTimes(await typeKeys(session, 'typing', LETTERS));
          const first = await floodRun(session, flood, `alone-${n}a`);
          const during = await floodRun(session, flood, `typed-${n}`, { typing: true });
          const second = await floodRun(session, flood, `alone-${n}b`);
          const alone = [first.rate, second.rate];
          const frames = [first.frames, during.frames, second.frames];
          const busy = drawnTimes(during.keys);
          const aloneRate = (alone[0] + alone[1]) / 2;
          const figures = `quiet median ${median(quiet).toFixed(1)} ms; while the other pane floods median ` +
            `${median(busy).toFixed(1)} ms, worst ${Math.max(...busy).toFixed(1)} ms ` +
            `(${busy.map((t) => t.toFixed(0)).join(' ')}; reaching the emulator after ` +
            `${during.keys.map((k) => (k.arrived ?? -1).toFixed(0)).join(' ')}); flood ${during.rate.toFixed(1)} MB/s with typing, ` +
            `${alone.map((r) => r.toFixed(1)).join(' and ')} MB/s alone; the flooding pane drew ` +
            `${frames.map((f) => f.toFixed(1)).join(', ')} frames a second`;
          console.log(`     round ${n}: ${figures}`);
          if (!during.stillFlooding) return `the flood ended before the last key: ${figures}`;
          // Checked every round, not retried: a pane that never draws, or draws at the page's
          // rate, does so in every round. (Drawn at the page's rate, a flood here drew 13 to 19
          // frames a second at a load of 35, and still 6 to 8 at a load of 80; its rows redrawn
          // for the selection at every scroll, 52 to 62 frames a second on a quiet machine.)
          const badFrames = frames.find((f) => f < 1 || f > 6);
          if (badFrames !== undefined) throw new Error(`the flooding pane drew ${badFrames.toFixed(1)} frames a second: ${figures}`);
          if (median(busy) > 2 * median(quiet)) return `the echo's median while flooding: ${figures}`;
          if (Math.max(...busy) >= 100) return `slowest echo while flooding: ${figures}`;
          if (during.rate < 0.9 * aloneRate) return `the flood's pace with typing beside it: ${figures}`;
          return null;
        };
        // Fifteen keys make a noisy worst case: another round is taken where one misses a bound,
        // and three must miss for the test to fail.
        const missed = [];
        for (let n = 1; n <= 3; n++) {
          const miss = await round(n);
          if (!miss) break;
          missed.push(miss);
        }
        assert(missed.length < 3, missed.join('; then '));
      } finally {
        await app.close();
      }
    },
  },
];
