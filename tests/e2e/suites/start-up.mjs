// What the app does before its first screen is up, and what it leaves until after.
import fs from 'node:fs';

import { assert, assertEqual, launch, until } from '../harness.mjs';

// When a log entry was written, from its time stamp "[2026-01-02T03:04:05.678Z] ...".
function loggedAt(logFile, text) {
  const line = fs.readFileSync(logFile, 'utf8').split('\n').find((l) => l.includes(`] ${text}`));
  return line ? Date.parse(line.slice(1, line.indexOf(']'))) : null;
}

export const tests = [
  {
    // Loading a GL driver to ask how GL is drawn took the machine from the first window and the
    // web process beside it; only terminals need the answer, and none is on the first screen.
    name: 'start-up: how GL is rendered is asked only after the first page has painted, and the page still hears it',
    noSession: true,
    async run({ sandbox }) {
      const app = await launch(sandbox);
      try {
        const painted = await app.session.waitFor(
          `const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
           return p ? performance.timeOrigin + p.startTime : null;`, 15000);
        await until('the GL answer in the log', () => loggedAt(sandbox.logFile, 'GL rendering: ') !== null, 20000);
        const answered = loggedAt(sandbox.logFile, 'GL rendering: ');
        assert(answered > painted, `GL answered at ${new Date(answered).toISOString()}, the page first painted at ${new Date(painted).toISOString()}`);
        const gl = await app.session.waitFor('return window.__QD_GL__ ? { ...window.__QD_GL__ } : null', 10000);
        assertEqual(gl, { software: true }, 'what the shell told the page (Xvfb draws GL in software)');
      } finally {
        await app.close();
      }
    },
  },
];
