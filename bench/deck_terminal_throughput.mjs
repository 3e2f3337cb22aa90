// Terminal output from child to screen in the real window: `cat` of a 200 MB file in a deck pane
// until its last line is on screen, against xterm.js parsing the same bytes written straight into
// the same emulator from page script (flow-controlled by its write callback). Needs the test build
// (it reads the pane's emulator through the test build's pane map). Run inside Xvfb and a D-Bus
// session:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/deck_terminal_throughput.mjs [MB]
import fs from 'node:fs';
import path from 'node:path';

import { launch, makeSandbox, sleep } from '../tests/e2e/harness.mjs';

const megabytes = Number(process.argv[2] || 200);
const sandbox = makeSandbox('bench-deck-terminal');
const dir = path.join(sandbox.root, 'proj');
fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(dir, 'package.json'), '{"name":"bench","version":"1.0.0","scripts":{}}');

// Lines of 100 bytes each, numbered, so the last line is known.
const file = path.join(sandbox.root, 'big.txt');
const line = (i) => `${String(i).padStart(12, '0')} ${'x'.repeat(86)}\n`;
const lines = Math.floor((megabytes * 1024 * 1024) / 100);
{
  const fd = fs.openSync(file, 'w');
  let chunk = '';
  for (let i = 1; i <= lines; i++) {
    chunk += line(i);
    if (chunk.length > 1 << 20) {
      fs.writeSync(fd, chunk);
      chunk = '';
    }
  }
  fs.writeSync(fd, chunk);
  fs.closeSync(fd);
}
const bytes = fs.statSync(file).size;
// The pane is narrower than a line, so rows wrap: the last line's number starts a row of its own.
const lastLine = String(lines).padStart(12, '0') + ' ';

const answers = path.join(sandbox.root, 'answers.txt');
fs.writeFileSync(answers, `${dir}\n`);
sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
const app = await launch(sandbox);
const { session } = app;
try {
  await session.cmd('POST', '/timeouts', { script: 600000 });
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
  await session.waitFor(`const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Projects & agents'));
    if (b) b.click();
    return !!b;`, 15000);
  await session.waitFor('return !!document.querySelector(".workspace-sidebar select")');
  await session.exec(`const s = document.querySelector('.workspace-sidebar select');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'analysis');
    s.dispatchEvent(new Event('change', { bubbles: true }));
    [...document.querySelectorAll('.workspace-sidebar button')].filter((b) => b.textContent === 'Browse').at(-1).click();`);
  await session.waitFor(`return [...document.querySelectorAll('.workspace-sidebar input')].some((i) => i.value === arguments[0])`, 10000, dir);
  await session.exec(`[...document.querySelectorAll('.workspace-sidebar button')].find((b) => b.textContent === 'Create workspace').click();`);
  const paneId = await session.waitFor(
    `const p = document.querySelector('.xterm-pane[data-role="shell"]'); return p && window.__qdPaneScreens.get(p.dataset.paneId) ? p.dataset.paneId : null;`,
    15000,
  );
  await session.waitFor(
    `const b = window.__qdPaneScreens.get(arguments[0]).buffer.active; return /[$#] *$/.test(b.getLine(b.baseY + b.cursorY).translateToString(true));`,
    30000,
    paneId,
  );
  const el = Object.values(await session.cmd('POST', '/element', { using: 'css selector', value: `[data-pane-id="${paneId}"] .xterm-helper-textarea` }))[0];
  const seen = `const [id, last] = arguments; const b = window.__qdPaneScreens.get(id).buffer.active;
    for (let i = b.length - 1; i >= Math.max(0, b.length - 60); i--) if (b.getLine(i).translateToString(true).startsWith(last)) return true;
    return false;`;
  const started = Date.now();
  await session.cmd('POST', `/element/${el}/value`, { text: `cat '${file}'\uE007` });
  const lastRow = `const b = window.__qdPaneScreens.get(arguments[0]).buffer.active; return [b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true), b.getLine(b.baseY + b.cursorY)?.translateToString(true)];`;
  let report = Date.now() + 5000;
  while (!(await session.exec(seen, paneId, lastLine))) {
    if (Date.now() > report) {
      console.log(`  ${((Date.now() - started) / 1000).toFixed(0)} s: ${await session.exec(lastRow, paneId)}`);
      report = Date.now() + 5000;
    }
    // Each look runs script on the page's one thread, so looks are kept few.
    await sleep(200);
  }
  const paneSeconds = (Date.now() - started) / 1000;

  // The same bytes, generated in the page, written straight into the same emulator.
  const direct = await session.execAsync(`const [id, lines, done] = arguments;
    const term = window.__qdPaneScreens.get(id);
    const line = (i) => String(i).padStart(12, '0') + ' ' + 'x'.repeat(86) + '\\r\\n';
    const t0 = performance.now();
    let i = 1;
    const next = () => {
      if (i > lines) return done((performance.now() - t0) / 1000);
      let chunk = '';
      for (let n = 0; n < 4000 && i <= lines; n++, i++) chunk += line(i);
      term.write(chunk, next);
    };
    next();`, paneId, lines);
  const mb = bytes / 1e6;
  console.log(`pane (cat → pty → bridge → pipeline → xterm.js): ${mb.toFixed(0)} MB in ${paneSeconds.toFixed(2)} s = ${(mb / paneSeconds).toFixed(1)} MB/s`);
  console.log(`xterm.js alone, same page and emulator: ${mb.toFixed(0)} MB in ${direct.toFixed(2)} s = ${(mb / direct).toFixed(1)} MB/s`);
  console.log(`pane rate / xterm.js rate: ${((direct / paneSeconds) * 100).toFixed(0)} %`);
} finally {
  await app.close();
  sandbox.cleanup();
}
