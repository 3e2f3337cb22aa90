// The remote-page setup: the real binary, its HTTPS client and WebKit reach loopback fakes under
// their real names through the suite's CONNECT proxy, with full certificate checks.
import { spawn } from 'node:child_process';

import { assert, assertEqual, launch, netFetchTool, sleep, startRemoteFake, withRemoteSetup } from '../harness.mjs';

const host = 'site.quelmaris.example';

// The page reports back once it has loaded and run, with the title it parsed.
const probePage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Remote probe</title></head>
<body><p>remote probe</p>
<script>addEventListener('load', () => fetch('/loaded?title=' + encodeURIComponent(document.title)));</script>
</body></html>`;

function runOutside(cmd, args) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', (e) => (stderr += String(e)));
    child.on('close', (status) => resolve({ status, stderr }));
  });
}

async function waitForRequest(fake, pred, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const found = fake.requests.find(pred);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no matching request; the fake saw ${JSON.stringify(fake.requests.map((r) => r.url))}`);
}

export const tests = [
  {
    name: 'remote setup: curl, the app client and a remote window reach a fake under its real name',
    noSession: true,
    async run({ sandbox }) {
      const fake = await startRemoteFake({
        host,
        routes: {
          '/page': { headers: { 'content-type': 'text/html; charset=utf-8' }, body: probePage },
          '/plain': { headers: { 'content-type': 'text/plain' }, body: 'plain text from the fake' },
          '/loaded': { status: 204 },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          // Inside the namespace the system bundle itself trusts the test root: curl is told
          // nothing about it here.
          const curl = await remote.run('curl', ['-sS', '--max-time', '20', `https://${host}/plain`], {
            env: { SSL_CERT_FILE: undefined, CURL_CA_BUNDLE: undefined },
          });
          assertEqual(curl.status, 0, `curl inside (${curl.stderr.trim()})`);
          // The application's own client, as the program users run builds it.
          const fetched = await remote.run(netFetchTool, [`https://${host}/plain`]);
          assertEqual(fetched.status, 0, `net_fetch inside (${fetched.stderr.trim()})`);
          assertEqual(fetched.stdout, '200\nplain text from the fake', 'net_fetch output');
          // Outside it, the same tunnel meets an untrusted certificate.
          const outside = await runOutside('curl', ['-sS', '--max-time', '20', '--proxy', remote.proxy.url, `https://${host}/plain`]);
          assertEqual(outside.status, 60, `curl outside the namespace (${outside.stderr.trim()})`);
          // Names the proxy does not know go nowhere.
          const other = await remote.run(netFetchTool, ['https://elsewhere.example/']);
          assertEqual(other.status, 1, 'fetch of an unknown name');
          assert(other.stderr.startsWith('no reply'), `unknown name: ${other.stderr}`);

          const plainHits = fake.requests.filter((r) => r.url === '/plain');
          assertEqual(plainHits.length, 2, 'requests that reached the fake through a trusted tunnel');
          for (const r of plainHits) assertEqual(r.host, host, 'Host header');

          // WebKit, in a remote window the test build opens at start.
          sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = `remote:net-probe=https://${host}/page`;
          const app = await launch(sandbox, null, remote);
          try {
            const page = await waitForRequest(fake, (r) => r.url === '/page', 20000);
            assertEqual(page.host, host, 'Host of the page request');
            const loaded = await waitForRequest(fake, (r) => r.url.startsWith('/loaded'), 20000);
            assertEqual(loaded.url, '/loaded?title=Remote%20probe', 'the page loaded and ran');
            assertEqual(loaded.host, host, 'Host of the page script request');
          } finally {
            await app.close();
          }

          const tunnels = remote.proxy.connects;
          assert(tunnels.every((c) => c.method === 'CONNECT'), `only tunnels asked for: ${JSON.stringify(tunnels)}`);
          assert(tunnels.some((c) => c.target === `${host}:443` && c.tunnelled), 'a tunnel to the real name and port');
          const refused = tunnels.filter((c) => !c.tunnelled).map((c) => c.target);
          assert(refused.includes('elsewhere.example:443'), `the unknown name was refused: ${JSON.stringify(refused)}`);
        });
      } finally {
        await fake.close();
      }
    },
  },
];
