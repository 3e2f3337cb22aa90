// The assistant on the "ostrel" route in the real app: a sign-in through the bridge, a streamed
// reply with an image, and the result viewer showing that image's page from the fake service in a
// window of the remote context, reused for a second result, never opened for a foreign host.
import { spawnSync } from 'node:child_process';

import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until } from '../harness.mjs';

const host = 'api.ostrel.example';
const token = 'ostrel-e2e-session-' + Math.random().toString(36).slice(2);

// The page a result address shows: it tells the fake whether anything of the app's bridge is
// reachable from it.
const resultPage = (n) => `<!doctype html><html><head><title>result ${n}</title></head><body><p>Result ${n}</p>
<script>
const w = window.webkit && window.webkit.messageHandlers;
const reachable = typeof window.__QD__ !== 'undefined' || !!(w && (w.qd || w.qdbare));
fetch('/report?page=${n}&bridge=' + (reachable ? 'yes' : 'no'));
</script></body></html>`;

function event(e) {
  return `data: ${JSON.stringify(e)}\n\n`;
}

// Names of the top-level windows the X server has with this title.
function windowsTitled(title) {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert(tree.status === 0, `xwininfo: ${tree.stderr}`);
  return tree.stdout.split('\n').filter((l) => l.includes(`"${title}"`));
}

export const tests = [
  {
    name: 'ostrel: sign-in, a streamed reply with an image, and one result window without the bridge',
    noSession: true,
    async run({ sandbox }) {
      const fake = await startRemoteFake({
        host,
        handler(req, res) {
          const url = req.url.split('?')[0];
          if (url === '/api/auth/login') {
            res.writeHead(200, { 'content-type': 'application/json' });
            return res.end(JSON.stringify({ token, user: { user_id: 'u-e2e', email: 'ada@ostrel.example' } }));
          }
          if (url === '/api/chat/stream') {
            res.writeHead(200, { 'content-type': 'text/event-stream' });
            const parts = [
              'event: message\n' + event({ type: 'status', content: 'Drawing' }),
              event({ type: 'token', content: 'Here is ' }),
              event({ type: 'token', content: 'your image.' }),
              event({ type: 'done', image_url: '/results/1.png', image_generated: true }),
            ];
            let i = 0;
            const next = () => {
              if (i === parts.length) return res.end();
              res.write(parts[i++]);
              setTimeout(next, 150);
            };
            return next();
          }
          if (url === '/results/1.png' || url === '/results/2.png') {
            res.writeHead(200, { 'content-type': 'text/html' });
            return res.end(resultPage(url.includes('1') ? 1 : 2));
          }
          if (url === '/report') {
            res.writeHead(204);
            return res.end();
          }
          res.writeHead(404, { 'content-type': 'text/plain' });
          res.end('no route');
        },
      });
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            const login = await session.invoke('assistant_login', { email: 'typed@example.test', password: 'pw-e2e' });
            assertEqual(login, { ok: true, value: null }, 'assistant_login');
            const status = await session.invoke('assistant_status');
            assertEqual([status.value?.ostrelConnected, status.value?.email], [true, 'ada@ostrel.example'], 'signed in');

            const created = await session.invoke('assistant_create', { route: 'ostrel', workspaceId: null });
            assert(created.ok, `assistant_create: ${JSON.stringify(created)}`);
            const id = created.value.id;
            assertEqual(created.value.owner, 'ostrel:u-e2e', 'owner');
            const requestId = '0b6c3f9e-2a41-4c1e-9d55-6a8e7f1b2c3d';
            const sent = await session.invoke('assistant_send', { conversationId: id, message: 'Draw a lighthouse', requestId });
            assert(sent.ok, `assistant_send: ${JSON.stringify(sent)}`);

            const reply = await until('the streamed reply', async () => {
              const listed = await session.invoke('assistant_list');
              const turn = listed.value?.find((c) => c.id === id)?.messages[1];
              return turn && turn.status !== 'running' ? turn : null;
            });
            assertEqual([reply.status, reply.content, reply.progress],
              ['complete', 'Here is your image.',
                'Response received. Review any assets and execution receipts before continuing.'], 'the stored reply');
            assertEqual(reply.assets, [{ kind: 'image', url: `https://${host}/results/1.png` }], 'the image asset');

            const chats = fake.requests.filter((r) => r.url === '/api/chat/stream');
            assertEqual(chats.length, 1, 'one chat request');
            assertEqual(chats[0].headers.authorization, `Bearer ${token}`, 'the session, in its header');
            assertEqual(Object.keys(JSON.parse(chats[0].body)),
              ['message', 'chat_id', 'request_id', 'mode', 'model', 'engine_choice', 'client_context'], 'chat body keys');

            // The first result opens the viewer on the fake's page, which finds no bridge.
            const opened = await session.invoke('assistant_open_asset', { url: reply.assets[0].url });
            assertEqual(opened, { ok: true, value: null }, 'assistant_open_asset');
            const first = await until('the first result page to report',
              () => fake.requests.find((r) => r.url.startsWith('/report?page=1')));
            assert(first.url.endsWith('bridge=no'), `the result page reached the bridge: ${first.url}`);
            assert(fake.requests.some((r) => r.url === '/results/1.png' && r.method === 'GET'), 'the fake saw the load');
            await until('the viewer window', () => windowsTitled('Assistant result').length === 1);

            // A second result goes to the same window.
            const second = await session.invoke('assistant_open_asset', { url: '/results/2.png' });
            assertEqual(second, { ok: true, value: null }, 'second assistant_open_asset');
            const report2 = await until('the second result page to report',
              () => fake.requests.find((r) => r.url.startsWith('/report?page=2')));
            assert(report2.url.endsWith('bridge=no'), `the second page reached the bridge: ${report2.url}`);
            await sleep(300);
            assertEqual(windowsTitled('Assistant result').length, 1, 'one viewer window');

            // A foreign host opens nothing and is never asked for.
            const loadsBefore = fake.requests.length;
            const foreign = await session.invoke('assistant_open_asset', { url: 'https://evil.example/x.png' });
            assertEqual(foreign, { ok: false, error: 'This asset destination is not supported' }, 'a foreign host');
            await sleep(300);
            assertEqual(fake.requests.length, loadsBefore, 'nothing loaded');
            assert(!remote.proxy.connects.some((c) => c.target.startsWith('evil.example')), 'no connection to the foreign host');
            assertEqual(windowsTitled('Assistant result').length, 1, 'still one viewer window');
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
