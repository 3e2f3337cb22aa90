// Round trip of a sync command from page script, against a bare reply to the same kind of
// message handler that does no dispatching. Run inside Xvfb and a D-Bus session:
//   xvfb-run -a dbus-run-session -- node bench/bridge_roundtrip.mjs
import { launch, makeSandbox } from '../tests/e2e/harness.mjs';

const sandbox = makeSandbox('bench-roundtrip');
sandbox.env.QUELMARIS_DRELVAUNT_BENCH_BARE = '1';
const app = await launch(sandbox);
try {
  const result = await app.session.execAsync(`const done = arguments[0];
    const N = 10000;
    const median = (xs) => { xs.sort((a, b) => a - b); return xs[xs.length >> 1]; };
    const bare = window.webkit.messageHandlers.qdbare;
    // The page clock is coarse, so time batches of 250 calls and take the median per-call time.
    async function measure(call) {
      for (let i = 0; i < 500; i++) await call();
      const times = [];
      for (let b = 0; b < N / 250; b++) {
        const t = performance.now();
        for (let i = 0; i < 250; i++) await call();
        times.push((performance.now() - t) / 250);
      }
      return median(times);
    }
    (async () => {
      const rounds = [];
      // Alternate so both see the same machine noise.
      for (let r = 0; r < 3; r++) {
        const cmd = await measure(() => window.__QD__.invoke('platform'));
        const floor = await measure(async () => JSON.parse(await bare.postMessage(JSON.stringify({ cmd: 'platform', args: {} }))).value);
        rounds.push({ cmd, floor });
      }
      done(rounds);
    })();`);
  for (const r of result)
    console.log(`command ${ (r.cmd * 1000).toFixed(0)} us, bare transport ${(r.floor * 1000).toFixed(0)} us, ratio ${(r.cmd / r.floor).toFixed(2)}`);
} finally {
  await app.close();
  sandbox.cleanup();
}
