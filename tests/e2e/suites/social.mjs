// The campaign worker's native side in the real app: the start-up check of its state file, and
// the local publisher that only the packaged social console may call.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep } from '../harness.mjs';

async function switchToPage(session, pathname) {
  for (const h of await session.cmd('GET', '/window/handles')) {
    await session.cmd('POST', '/window', { handle: h });
    if ((await session.exec('return location.pathname')) === pathname) return h;
  }
  throw new Error(`no window shows ${pathname}`);
}

async function waitForLog(file, text, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return;
    await sleep(100);
  }
  throw new Error(`the log never said: ${text}`);
}

const consoleOnly = { ok: false, error: 'Only the packaged social console can use the local publisher.' };

export const tests = [
  {
    name: 'social: a damaged worker state is reported at start and kept; only the console reaches the publisher',
    noSession: true,
    async run({ sandbox }) {
      const folder = path.join(sandbox.dataDir, 'social-automation');
      const stateFile = path.join(folder, 'device-state.json');
      fs.mkdirSync(folder, { recursive: true });
      const damaged = '{"scheduleEnabled": true, "inbox": [';
      fs.writeFileSync(stateFile, damaged);
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await waitForLog(sandbox.logFile,
          'Worker recovery: Local publication state needs recovery; automatic publishing is paused.');
        assertEqual(fs.readFileSync(stateFile, 'utf8'), damaged, 'the damaged file is left as it was');

        await switchToPage(session, '/index.html');
        for (const action of ['info', 'storage_get', 'storage_set']) {
          assertEqual(await session.invoke('social_host', { action, data: { scheduleEnabled: false } }), consoleOnly,
            `${action} from main`);
        }

        await switchToPage(session, '/social/index.html');
        await session.waitFor('return !!window.__QD__', 10000);
        const info = await session.invoke('social_host', { action: 'info', data: {} });
        assertEqual(info, {
          ok: true,
          value: { product: 'Quelmaris Drelvaunt', version: '2.2.2', supported: false, adapterVersion: '0.2.25', platform: 'linux' },
        }, 'info');
        // The driver's own serialisation does not keep key order; the page's JSON text does.
        const infoText = await session.execAsync(
          `const done = arguments[0];
           window.__QD__.invoke('social_host', { action: 'info', data: {} }).then((v) => done(JSON.stringify(v)), (e) => done(String(e)));`);
        assertEqual(infoText,
          '{"product":"Quelmaris Drelvaunt","version":"2.2.2","supported":false,"adapterVersion":"0.2.25","platform":"linux"}',
          'info in its key order');
        assertEqual(await session.invoke('social_host', { action: 'Info', data: {} }),
          { ok: false, error: 'Unsupported local publisher operation.' }, 'action names are exact');
        assertEqual(await session.invoke('social_host', { action: 'storage_set', data: { scheduleEnabled: false } }),
          { ok: false, error: 'Local publication state needs recovery; automatic publishing is paused.' },
          'a damaged file is not overwritten');
        assertEqual(fs.readFileSync(stateFile, 'utf8'), damaged, 'still byte-identical');

        fs.rmSync(stateFile);
        assertEqual(await session.invoke('social_host', { action: 'storage_set', data: { scheduleEnabled: true, inbox: [] } }),
          { ok: true, value: null }, 'storage_set');
        assertEqual(await session.invoke('social_host', { action: 'storage_get', data: {} }),
          { ok: true, value: { inbox: [], scheduleEnabled: true } }, 'storage_get');
        assertEqual(fs.readFileSync(stateFile, 'utf8'), '{"inbox":[],"scheduleEnabled":true}', 'the file as written');
      } finally {
        await app.close();
      }
    },
  },
];
