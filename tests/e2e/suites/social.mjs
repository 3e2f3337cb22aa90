// The campaign worker's native side in the real app: the start-up check of its state file, and
// the local publisher that only the packaged social console may call.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until, switchToPage, xdotool, startWindowManager } from '../harness.mjs';

async function waitForLog(file, text, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return;
    await sleep(100);
  }
  throw new Error(`the log never said: ${text}`);
}

const activeTitle = () => xdotool('getactivewindow', 'getwindowname');

const consoleTitle = 'Quelmaris Drelvaunt · Campaign worker';
const tabTitle = 'Quelmaris · Social account';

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
  {
    name: 'social: one console, publication windows on the fake sites, listed, restored and refused DevTools commands',
    noSession: true,
    async run({ sandbox }) {
      const page = (body) => ({ status: 200, headers: { 'content-type': 'text/html' }, body: `<!doctype html><title>fake</title>${body}` });
      const ostrel = await startRemoteFake({
        host: 'api.ostrel.example',
        routes: {
          '/worker': { ...page('<p>Ostrel worker</p>'), headers: { 'content-type': 'text/html', 'set-cookie': 'qd_worker=kept-1; Max-Age=86400; Path=/; Secure; HttpOnly' } },
        },
      });
      const platform = await startRemoteFake({
        host: 'www.tiktok.com',
        routes: {
          '/upload': page('<p>upload</p>'),
          '/closes': page('<script>setTimeout(() => window.close(), 300)</script>'),
          '/leaves': page('<script>setTimeout(() => { location.href = "https://elsewhere.example/landing"; }, 300)</script>'),
        },
      });
      const elsewhere = await startRemoteFake({ host: 'elsewhere.example', routes: { '/landing': page('<p>elsewhere</p>') } });
      const wm = await startWindowManager();
      try {
        await withRemoteSetup({ hosts: { 'api.ostrel.example': ostrel.port, 'www.tiktok.com': platform.port, 'elsewhere.example': elsewhere.port } }, async (remote) => {
          let app = await launch(sandbox, null, remote);
          try {
            let { session } = app;
            await switchToPage(session, '/index.html');
            assertEqual(await session.invoke('open_social_console'), { ok: true, value: null }, 'open_social_console');
            assertEqual(await session.invoke('open_social_console'), { ok: true, value: null }, 'open_social_console again');
            await until('the console to have the focus', () => activeTitle() === consoleTitle);
            const consoles = [];
            for (const h of await session.cmd('GET', '/window/handles')) {
              await session.cmd('POST', '/window', { handle: h });
              if ((await session.exec('return location.pathname')) === '/social/index.html') consoles.push(h);
            }
            assertEqual(consoles.length, 1, 'one console window');
            await session.cmd('POST', '/window', { handle: consoles[0] });
            await session.waitFor('return !!window.__QD__', 10000);
            assertEqual(await session.invoke('open_social_console'), { ok: true, value: null }, 'from the console itself');
            const host = (action, data = {}) => session.invoke('social_host', { action, data });

            const worker = await host('tabs_create', { url: 'https://api.ostrel.example/worker' });
            assert(worker.ok, `tabs_create on the Ostrel page: ${JSON.stringify(worker)}`);
            assertEqual([worker.value.url, worker.value.status, worker.value.windowId === worker.value.id],
              ['https://api.ostrel.example/worker', 'complete', true], 'the Ostrel tab');
            await until('the Ostrel page to load', () => ostrel.requests.some((r) => r.url === '/worker'));

            await session.invoke('open_social_console');
            await until('the console to have the focus back', () => activeTitle() === consoleTitle);
            const quiet = await host('tabs_create', { url: 'https://www.tiktok.com/upload', active: false });
            assert(quiet.ok, `tabs_create in the background: ${JSON.stringify(quiet)}`);
            await until('the platform page to load', () => platform.requests.some((r) => r.url === '/upload'));
            await sleep(500);
            assertEqual(activeTitle(), consoleTitle, 'the focus stayed with the console');
            assertEqual((await host('tabs_get', { tabId: quiet.value.id })).value.active, false, 'the quiet tab is not active');

            const closing = await host('tabs_create', { url: 'https://www.tiktok.com/closes' });
            assert(closing.ok, `tabs_create on a page that closes itself: ${JSON.stringify(closing)}`);
            await until('the page that closes itself to drop out of the list', async () => {
              const list = await host('tabs_list');
              return list.ok && !list.value.some((t) => t.id === closing.value.id) && list.value;
            });
            const listed = (await host('tabs_list')).value.map((t) => t.id);
            assertEqual(listed, [worker.value.id, quiet.value.id], 'the open tabs, in id order');
            assertEqual(await host('tabs_get', { tabId: closing.value.id }),
              { ok: false, error: 'The publication window was closed.' }, 'the closed tab');

            const shown = await host('tabs_create', { url: 'https://www.tiktok.com/upload' });
            assert(shown.ok, `tabs_create: ${JSON.stringify(shown)}`);
            await until('the new tab to have the focus', () => activeTitle() === tabTitle);
            const xid = xdotool('getactivewindow');
            assert(xid, 'the active window');
            xdotool('windowminimize', xid);
            await until('the window to read minimized', async () => (await host('window_get', { tabId: shown.value.id })).value?.state === 'minimized');
            assertEqual(await host('window_update', { tabId: shown.value.id, state: 'normal', focused: true }),
              { ok: true, value: { id: shown.value.id } }, 'window_update');
            const restored = await until('the window to be restored at its size', async () => {
              const got = (await host('window_get', { tabId: shown.value.id })).value;
              return got && got.state === 'normal' && got.width === 1280 && got.height === 900 && got;
            });
            assertEqual(restored, { id: shown.value.id, width: 1280, height: 900, state: 'normal' }, 'window_get');

            assertEqual(await host('cdp', { tabId: shown.value.id, method: 'DOM.getDocument', params: {} }),
              { ok: false, error: 'Native social publication currently requires the Windows WebView2 build.' },
              'a command to an approved window');
            const leaving = await host('tabs_create', { url: 'https://www.tiktok.com/leaves', active: false });
            assert(leaving.ok, `tabs_create: ${JSON.stringify(leaving)}`);
            await until('the page to navigate itself away', async () =>
              (await host('tabs_get', { tabId: leaving.value.id })).value?.url === 'https://elsewhere.example/landing');
            assertEqual(await host('cdp', { tabId: leaving.value.id, method: 'DOM.getDocument' }),
              { ok: false, error: 'The social window changed to an unapproved site.' }, 'a window that left the sites');
            assertEqual(await host('debugger_attach', { tabId: shown.value.id, version: '1.3' }),
              { ok: false, error: 'Native publication is not available on this runtime.' }, 'debugger_attach');
            assertEqual(await host('events'), { ok: true, value: [] }, 'events');
          } finally {
            await app.close();
          }

          // The cookie the Ostrel page set comes back after a restart.
          const before = ostrel.requests.length;
          app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await switchToPage(session, '/index.html');
            assertEqual(await session.invoke('open_social_console'), { ok: true, value: null }, 'open_social_console after restart');
            await until('the console window', async () => {
              try {
                await switchToPage(session, '/social/index.html');
                return true;
              } catch {
                return false;
              }
            });
            await session.waitFor('return !!window.__QD__', 10000);
            const again = await session.invoke('social_host', { action: 'tabs_create', data: { url: 'https://api.ostrel.example/worker' } });
            assert(again.ok, `tabs_create after restart: ${JSON.stringify(again)}`);
            const load = await until('the Ostrel page to load again', () => ostrel.requests.slice(before).find((r) => r.url === '/worker'));
            assert((load.headers.cookie || '').includes('qd_worker=kept-1'), `the cookie came back: ${JSON.stringify(load.headers.cookie)}`);
          } finally {
            await app.close();
          }
        });
      } finally {
        await wm.stop();
        await Promise.all([ostrel.close(), platform.close(), elsewhere.close()]);
      }
    },
  },
];
