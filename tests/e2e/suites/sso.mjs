// Signing in to the Velm account in the real app: the sign-in window on the fake's authorize
// page, its redirect to the app's callback caught before it goes anywhere, the code exchanged
// with PKCE, the token in the keyring, the window gone and the main window told and in front.
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';

import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until } from '../harness.mjs';

const host = 'account.velm.example';
const title = 'Sign in to your Quelmaris account';
const redirect = 'quelmaris-drelvaunt://auth/callback';

function b64url(buf) {
  return buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function storedToken() {
  const r = spawnSync('secret-tool', ['lookup', 'service', 'io.quelmaris.drelvaunt.account', 'account', 'velm-session'],
    { encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}

function windowId(name) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`], { encoding: 'utf8' });
  const ids = found.stdout.split('\n').filter(Boolean);
  return ids.length ? ids[0] : null;
}

function geometry(id) {
  const g = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' });
  const v = Object.fromEntries(g.stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

export const tests = [
  {
    name: 'sso: signed in from the account panel: the sign-in window, its caught redirect, the token in the keyring, main told and the panel showing the account',
    noSession: true,
    async run({ sandbox }) {
      const token = 'velm-e2e-' + crypto.randomBytes(12).toString('hex');
      const code = 'code-' + crypto.randomBytes(6).toString('hex');
      const seen = { authorize: 0, problems: [], challenge: null, wrongState: false };
      const fake = await startRemoteFake({
        host,
        handler(req, res, body) {
          const u = new URL(req.url, `https://${host}`);
          if (u.pathname === '/api/browser-sso/authorize') {
            seen.authorize++;
            const keys = [...u.searchParams.keys()];
            const want = ['client_id', 'redirect_uri', 'response_type', 'code_challenge_method', 'code_challenge', 'state'];
            if (JSON.stringify(keys) !== JSON.stringify(want)) seen.problems.push('pairs ' + keys.join(','));
            if (u.searchParams.get('client_id') !== 'quelmaris-drelvaunt') seen.problems.push('client_id');
            if (u.searchParams.get('redirect_uri') !== redirect) seen.problems.push('redirect_uri');
            if (u.searchParams.get('response_type') !== 'code') seen.problems.push('response_type');
            if (u.searchParams.get('code_challenge_method') !== 'S256') seen.problems.push('method');
            seen.challenge = u.searchParams.get('code_challenge');
            const state = seen.wrongState ? 'not-the-state' : u.searchParams.get('state');
            res.writeHead(302, { location: `${redirect}?code=${code}&state=${encodeURIComponent(state)}` });
            return res.end();
          }
          if (u.pathname === '/api/browser-sso/token') {
            let sent = {};
            try {
              sent = JSON.parse(String(body ?? ''));
            } catch {}
            const ok = sent.code === code && typeof sent.code_verifier === 'string' &&
              b64url(crypto.createHash('sha256').update(sent.code_verifier).digest()) === seen.challenge;
            res.writeHead(ok ? 200 : 400, { 'content-type': 'application/json' });
            return res.end(JSON.stringify(ok ? { access_token: token } : { error: 'invalid_grant' }));
          }
          if (u.pathname === '/api/browser-sso/userinfo') {
            const ok = req.headers.authorization === `Bearer ${token}`;
            res.writeHead(ok ? 200 : 401, { 'content-type': 'application/json' });
            return res.end(JSON.stringify(ok ? { sub: 'u-e2e', email: 'sso@velm.example' } : { error: 'bad token' }));
          }
          res.writeHead(404, { 'content-type': 'text/plain' });
          res.end('no route');
        },
      });
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          const { session } = app;
          try {
            await session.execAsync(`const [done] = arguments;
              window.__ssoEvents = [];
              window.__QD__.listen('ecosystem-account-changed', (p) => window.__ssoEvents.push(p)).then(() => done(true));`);
            // Signed out, the Settings page's account panel offers the sign-in; its button starts it.
            await session.waitFor(`const b = [...document.querySelectorAll('.eco-rail button')].find((x) => x.title === 'Settings' || x.textContent.trim() === 'Settings');
              if (b) b.click(); return !!b;`, 15000);
            await session.waitFor(`const b = [...document.querySelectorAll('.eco-account-panels button')].find((x) => x.textContent.trim() === 'Sign in to Quelmaris');
              if (b) b.click(); return !!b;`, 15000);
            const events = await until('the account event', async () => {
              const e = await session.exec('return window.__ssoEvents');
              return e.length ? e : null;
            });
            assertEqual(events, [{ error: null }], 'main is told of the sign-in');
            // The panel reads the new account at once: the fake's e-mail is its label.
            await session.waitFor(`return document.querySelector('.eco-account-button')?.textContent === 'sso@velm.example'`, 15000);
            assertEqual(seen.problems, [], 'the authorize query');
            assertEqual(storedToken(), token, 'the token in the keyring');
            await until('the sign-in window to go', () => windowId(title) === null);
            assert(await until('main in front', () => session.exec('return document.hasFocus()')), 'main has the focus');

            // Again, with a callback whose state is wrong: the window stays and nothing is stored.
            const off = await session.invoke('ecosystem_disconnect');
            assert(off.ok, `ecosystem_disconnect: ${JSON.stringify(off)}`);
            assertEqual(storedToken(), null, 'the disconnect removed the token');
            seen.wrongState = true;
            const before = seen.authorize;
            const again = await session.invoke('ecosystem_sign_in');
            assert(again.ok, `second ecosystem_sign_in: ${JSON.stringify(again)}`);
            await until('the second authorize request', () => seen.authorize > before);
            const id = await until('the sign-in window', () => windowId(title));
            await sleep(1000);
            assert(windowId(title) !== null, 'the sign-in window stays open');
            assertEqual(storedToken(), null, 'nothing stored for a wrong state');
            assertEqual(await session.exec('return window.__ssoEvents.length'), 1, 'no event for a wrong state');
            const g = geometry(id);
            assertEqual([g.width, g.height], [560, 780], 'inner size of the sign-in window');
            // Centred on the 1920x1080 screen, give or take the window manager's frame.
            const dx = Math.abs(g.x + g.width / 2 - 960);
            const dy = Math.abs(g.y + g.height / 2 - 540);
            assert(dx <= 40 && dy <= 40, `centred: ${JSON.stringify(g)}`);
            spawnSync('xdotool', ['windowsize', id, '200', '200']);
            await sleep(500);
            const small = geometry(id);
            assert(small.width >= 440 && small.height >= 540, `no smaller than 440x540: ${JSON.stringify(small)}`);
          } finally {
            await app.close();
          }
        });
      } finally {
        await fake.close();
      }
    },
  },
  {
    name: 'sso: a callback whose code is no UTF-8 text is ignored: the app goes on, the window stays, nothing is stored',
    noSession: true,
    async run({ sandbox }) {
      const seen = { authorize: 0, token: 0 };
      const fake = await startRemoteFake({
        host,
        handler(req, res) {
          const u = new URL(req.url, `https://${host}`);
          if (u.pathname === '/api/browser-sso/authorize') {
            seen.authorize++;
            // The page knows the state: it is in its own address.
            const state = encodeURIComponent(u.searchParams.get('state'));
            res.writeHead(302, { location: `${redirect}?code=%FF&state=${state}` });
            return res.end();
          }
          if (u.pathname === '/api/browser-sso/token') seen.token++;
          res.writeHead(404, { 'content-type': 'text/plain' });
          res.end('no route');
        },
      });
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          const { session } = app;
          try {
            await session.execAsync(`const [done] = arguments;
              window.__ssoEvents = [];
              window.__QD__.listen('ecosystem-account-changed', (p) => window.__ssoEvents.push(p)).then(() => done(true));`);
            const started = await session.invoke('ecosystem_sign_in');
            assert(started.ok, `ecosystem_sign_in: ${JSON.stringify(started)}`);
            await until('the authorize request', () => seen.authorize > 0);
            await until('the sign-in window', () => windowId(title));
            await sleep(1500);
            const version = await session.invoke('app_version');
            assertEqual(version, { ok: true, value: '2.2.2' }, 'the app still answers');
            assert(windowId(title) !== null, 'the sign-in window stays open');
            assertEqual(seen.token, 0, 'no code exchange');
            assertEqual(await session.exec('return window.__ssoEvents.length'), 0, 'no account event');
            assertEqual(storedToken(), null, 'nothing stored');
          } finally {
            await app.close();
          }
        });
      } finally {
        await fake.close();
      }
    },
  },
];
