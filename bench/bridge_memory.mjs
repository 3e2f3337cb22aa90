// Resident memory of the app process over many bridge calls from the page: after a warm-up, the
// growth over 200,000 calls of `platform`. A reply that kept anything per call shows here (one
// that kept its 40-byte buffer wrapper grew by about 11 MB). Run inside Xvfb and a D-Bus session:
//   xvfb-run -a dbus-run-session -- node bench/bridge_memory.mjs [calls]
import { launch, makeSandbox } from '../tests/e2e/harness.mjs';
import { appPid, callsFromPage, residentKiB } from '../tests/e2e/suites/shell.mjs';

const calls = Number(process.argv[2] || 200000);
const batch = 20000;  // one script per batch keeps each under WebDriver's script time limit
const sandbox = makeSandbox('bench-memory');
const app = await launch(sandbox);
try {
  await app.session.cmd('POST', '/timeouts', { script: 600000 });
  const pid = appPid(sandbox);
  await callsFromPage(app.session, 20000);
  const before = residentKiB(pid);
  const started = Date.now();
  for (let done = 0; done < calls; done += batch) {
    await callsFromPage(app.session, Math.min(batch, calls - done));
    console.log(`${Math.min(done + batch, calls)} calls: ${((residentKiB(pid) - before) / 1024).toFixed(2)} MiB over the warm-up`);
  }
  const after = residentKiB(pid);
  const seconds = (Date.now() - started) / 1000;
  console.log(`app process VmRSS after warm-up ${(before / 1024).toFixed(1)} MiB, after ${calls} calls ${(after / 1024).toFixed(1)} MiB: ` +
    `growth ${((after - before) / 1024).toFixed(2)} MiB (${seconds.toFixed(0)} s, ${((seconds * 1e6) / calls).toFixed(0)} us per call)`);
} finally {
  await app.close();
  sandbox.cleanup();
}
