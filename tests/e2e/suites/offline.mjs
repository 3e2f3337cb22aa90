// Failures said as they are, in the real app behind the loopback proxy: a provider host the
// proxy will not tunnel to (as a name that does not resolve) ends an assistant reply and a media
// job with "could not reach <host>, nothing was sent"; a failed update check is one warning line
// with its time and reason; a service window whose page cannot load shows the app's own page,
// whose Retry loads the page once it can be reached.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { appBinary, assert, assertEqual, launch, remoteCertificate, sleep, withRemoteSetup, until } from '../harness.mjs';
import { clickRail, invokeText, openSettings, setValue, shotsAtWidths, showShell } from '../pages.mjs';

const providerHost = 'llm.provider.example';
const falHost = 'queue.fal.example';
const releaseHost = 'releases.quelmaris.example';
const velmHost = 'account.velm.example';
const serviceTitle = 'Quelmaris Ecosystem';

const nothingSent = (host) => `Could not reach ${host}. Nothing was sent.`;

function windowId(title) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' });
  return found.stdout.split('\n').filter(Boolean)[0] || null;
}

// The remote window as the X server shows it, saved beside the binary under test; answers the
// share of its pixels that are the page's dark background (WebKit's own error page is white).
function remoteShot(id, name) {
  const dir = path.join(path.dirname(appBinary), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  const shot = spawnSync('import', ['-window', id, file]);
  assertEqual(shot.status, 0, `screenshot ${name}`);
  // The fraction of pixels within a few steps of #0d1117.
  const r = spawnSync('convert', [file, '-fuzz', '3%', '-fill', 'white', '-opaque', '#0d1117', '-fill', 'black', '+opaque', 'white',
    '-colorspace', 'gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
  const whiteOrDark = Number(r.stdout.trim());
  // mean counts both the page's dark turned white and whatever was white already: measure white alone too.
  const w = spawnSync('convert', [file, '-fuzz', '3%', '-fill', 'black', '+opaque', 'white', '-colorspace', 'gray',
    '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
  const white = Number(w.stdout.trim());
  return { file, dark: whiteOrDark - white, white };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const tests = [
  {
    name: 'offline: an assistant reply and a media job to a provider host that cannot be reached say that nothing was sent',
    noSession: true,
    async run({ sandbox }) {
      const project = path.join(sandbox.root, 'project');
      fs.mkdirSync(project, { recursive: true });
      // The proxy knows neither provider host: each CONNECT is refused before any request goes out.
      await withRemoteSetup({ hosts: {} }, async (remote) => {
        const app = await launch(sandbox, null, remote);
        try {
          const { session } = app;
          await showShell(session);
          const saved = await session.invoke('set_byok_config', {
            apiKey: 'sk-e2e-offline', baseUrl: `https://${providerHost}/v1/`, model: 'm-e2e', clearApiKey: false,
          });
          assert(saved.ok, `set_byok_config: ${JSON.stringify(saved)}`);

          // The assistant page, on the own-provider route, as a user sends a message.
          await clickRail(session, 'Assistant');
          await session.waitFor(`return !!document.querySelector('main.assistant-page textarea')`, 15000);
          // The route can be chosen once the page has loaded and offers the own-provider option.
          const routeSet = await session.waitFor(`const l = [...document.querySelectorAll('main.assistant-page label')].find((x) => x.textContent.trim() === 'Run with');
            const el = l && document.getElementById(l.htmlFor);
            if (!el || el.disabled || ![...el.options].some((o) => o.value === 'byok')) return false;
            if (el.value === 'byok') return 'byok';
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'byok');
            el.dispatchEvent(new Event('change', { bubbles: true }));
            // A choice made while the page was still loading is put back; the next look tries again.
            return false;`, 10000).catch(() => 'no own-provider route offered');
          assertEqual(routeSet, 'byok', 'the route chosen');
          await setValue(session, 'main.assistant-page textarea', 'Plan my launch week');
          await sleep(300);

          await session.waitFor(`const b = [...document.querySelectorAll('main.assistant-page button')].find((x) => x.textContent.trim() === 'Send message');
            if (b && !b.disabled) { b.click(); return true; } return false;`, 10000);
          const status = await until('the reply to end', async () => {
            // The reply's own status line; the progress summary under the conversation shares its class.
            const all = await session.exec(`return [...document.querySelectorAll('main .assistant-message .assistant-turn-status')].map((e) => e.textContent)`);
            const last = all.at(-1);
            return last && /^needs attention · /i.test(last) ? last : null;
          }, 30000);
          assertEqual(status.split('·')[1].trim(), nothingSent(providerHost), 'the reply status');
          assert(!status.includes('Check existing results'), `no result to check for: ${status}`);
          assert(remote.proxy.connects.some((c) => c.target === `${providerHost}:443` && !c.tunnelled), 'the provider was asked for and refused');
          await shotsAtWidths(session, 'offline-assistant-unreached', [1400, 960], 1400);

          // A media job to the fal queue, which the proxy does not know either.
          const connected = await session.invoke('media_connect', { label: 'fal', provider: 'fal', baseUrl: '', apiKey: 'fal-e2e-offline' });
          assert(connected.ok, `media_connect: ${JSON.stringify(connected)}`);
          const request = { id: crypto.randomUUID(), profileId: connected.value.id, kind: 'image', model: 'fal-ai/flux/schnell', prompt: 'a red square', options: {} };
          const submitted = await invokeText(session, 'media_submit', { workspace: project, request });
          const said = submitted.ok ? JSON.parse(submitted.text).message : submitted.error;
          assertEqual(said, nothingSent(falHost), `the job's message (${JSON.stringify(submitted)})`);
          assert(remote.proxy.connects.some((c) => c.target === `${falHost}:443` && !c.tunnelled), 'the fal queue was asked for and refused');
        } finally {
          await app.close();
        }
      });
    },
  },
  {
    name: 'offline: a failed update check says it could not check, when and why, in one warning line',
    noSession: true,
    async run({ sandbox }) {
      // The release host is not tunnelled to: the start-up check fails before any request.
      await withRemoteSetup({ hosts: {} }, async (remote) => {
        const app = await launch(sandbox, null, remote);
        try {
          const { session } = app;
          await showShell(session);
          await until('the start-up check to be refused', () =>
            remote.proxy.connects.some((c) => c.target === `${releaseHost}:443` && !c.tunnelled), 20000);
          await openSettings(session, 'Check app & runtime updates');
          const block = 'dialog.settings-dialog[open] section.app-updates';
          await session.waitFor(`return !!document.querySelector('${block}:not([hidden])')`);
          const state = await session.waitFor(`const b = document.querySelector('${block}');
            const s = b.querySelector('[role="status"]');
            if (!s || !s.textContent.startsWith('Could not check')) return null;
            return { status: s.textContent, inBox: b.querySelector('.settings-account').contains(s),
              warn: b.querySelector('.settings-account').classList.contains('is-warn'), color: getComputedStyle(s).color,
              text: b.textContent, pre: !!b.querySelector('pre') };`, 15000);
          assert(/^Could not check for updates at \d\d:\d\d: could not reach releases\.quelmaris\.example\.$/.test(state.status),
            `the status line: ${state.status}`);
          assert(state.inBox && state.warn, `in the status box, as a warning: ${JSON.stringify(state)}`);
          assertEqual(state.color, 'rgb(210, 153, 34)', 'the warning colour');
          assert(!state.text.includes('Not checked yet.'), 'no "Not checked yet." after a check');
          assert(!state.text.includes('All Drelvaunt update manifests failed'), 'no raw failure text');
          assertEqual(state.pre, false, 'no second, raw status block');
          await shotsAtWidths(session, 'offline-update-check-failed', [1400, 960], 1400);
        } finally {
          await app.close();
        }
      });
    },
  },
  {
    name: "offline: a service window whose page cannot load shows the app's own page, and Retry loads the page",
    noSession: true,
    async run({ sandbox }) {
      // The proxy tunnels the account host to a port where nothing listens yet: the window's load fails.
      const port = await freePort();
      const { cert, key } = remoteCertificate(velmHost);
      const requests = [];
      const server = https.createServer({ cert, key }, (req, res) => {
        requests.push(req.url);
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<!doctype html><html><head><title>Credits</title></head><body style="background:#fff"><p>Credits</p></body></html>');
      });
      const sockets = new Set();
      server.on('connection', (s) => {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
      });
      try {
        await withRemoteSetup({ hosts: { [velmHost]: port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            assertEqual(await session.invoke('ecosystem_open', { product: 'credits' }), { ok: true, value: null }, 'open');
            const id = await until('the service window', () => windowId(serviceTitle), 15000);
            // Twice the size it opens at, then the narrower width: both as a user would see them.
            let offline = null;
            for (const [width, height] of [[1400, 900], [960, 700]]) {
              spawnSync('xdotool', ['windowsize', '--sync', id, String(width), String(height)]);
              offline = await until(`the offline page at ${width}`, async () => {
                await sleep(400);
                const shot = remoteShot(id, `offline-service-window-${width}`);
                return shot.dark > 0.5 ? shot : null;
              }, 20000);
            }
            assert(offline.white < 0.3, `not WebKit's white error page: ${JSON.stringify(offline)}`);
            assertEqual(requests.length, 0, 'nothing reached the page yet');

            // The page can be reached now; Retry (the page's one link) loads it in the same window.
            await new Promise((resolve, reject) => {
              server.once('error', reject);
              server.listen(port, '127.0.0.1', resolve);
            });
            spawnSync('xdotool', ['windowfocus', '--sync', id]);
            await sleep(300);
            spawnSync('xdotool', ['key', 'Tab']);
            await sleep(200);
            spawnSync('xdotool', ['key', 'Return']);
            await until('the retried load', () => requests.includes('/credits'), 15000);
            const loaded = await until('the loaded page', async () => {
              await sleep(400);
              const shot = remoteShot(id, 'offline-service-window-retried');
              return shot.white > 0.8 ? shot : null;
            }, 15000);
            assert(loaded.dark < 0.05, `the service's own page replaced the offline page: ${JSON.stringify(loaded)}`);
            assertEqual(windowId(serviceTitle), id, 'the same window');
          } finally {
            await app.close();
          }
        });
      } finally {
        for (const s of sockets) s.destroy();
        await new Promise((r) => server.close(() => r()));
      }
    },
  },
];
