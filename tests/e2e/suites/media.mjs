// Media connections in the real app, through the bridge: the key goes to the vault of the run's
// keyring session and into no file, the list outlives a restart, and a removal takes both away.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, filesUnder, launch, startRemoteFake, vaultSecret, waitForFile, withRemoteSetup } from '../harness.mjs';
import { invokeText } from '../pages.mjs';

const service = 'io.quelmaris.drelvaunt.byok';

function filesHolding(dir, text) {
  return filesUnder(dir).filter((f) => {
    try {
      return fs.readFileSync(f).includes(text);
    } catch {
      return false;
    }
  });
}


function sha256File(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// A finished job as a completed download leaves it: the outputs in the project's output folder,
// named by content, and the receipt in the media store listing them.
function layOutCompletedJob(sandbox, id) {
  const project = path.join(sandbox.root, 'project');
  const outDir = path.join(project, '.quelmaris', 'media-output', id);
  fs.mkdirSync(outDir, { recursive: true });
  const png = path.join(sandbox.root, 'still.png');
  const made = spawnSync('convert', ['-size', '24x16', 'xc:#3a7bd5', `png:${png}`]);
  assertEqual(made.status, 0, `convert: ${made.stderr}`);
  const mov = path.join(sandbox.root, 'clip.mov');
  // MJPEG in a QuickTime file: what the default GStreamer plugins play (no H.264 decoder here).
  const gst = spawnSync('gst-launch-1.0', [
    '-q', 'videotestsrc', 'num-buffers=40', '!', 'video/x-raw,width=160,height=120,framerate=10/1', '!', 'jpegenc',
    '!', 'qtmux', '!', 'filesink', `location=${mov}`,
  ]);
  assertEqual(gst.status, 0, `gst-launch-1.0: ${gst.stderr}`);
  const files = [
    [png, `01-${sha256File(png)}.png`],
    [mov, `02-${sha256File(mov)}.mp4`],
  ].map(([from, name]) => {
    const to = path.join(outDir, name);
    fs.copyFileSync(from, to);
    return fs.realpathSync(to);
  });
  const job = {
    request: { id, profileId: crypto.randomUUID(), kind: 'image', model: 'owner/model', prompt: 'a blue card', options: {} },
    workspace: fs.realpathSync(project),
    status: 'completed',
    providerId: 'req_1',
    pollUrl: null,
    resultUrl: null,
    files,
    message: null,
    result: null,
  };
  const jobs = path.join(sandbox.home, '.config/io.quelmaris.drelvaunt/media-byok/jobs');
  fs.mkdirSync(jobs, { recursive: true });
  fs.writeFileSync(path.join(jobs, `${id}.json`), JSON.stringify(job, null, 2));
  return files;
}

// Loads the file into an image of the page through the asset scheme; what the image saw.
function loadImage(session, filePath) {
  return session.execAsync(
    `const [p, done] = arguments;
     const el = document.createElement('img');
     const t = setTimeout(() => done({ ok: false, why: 'timeout' }), 15000);
     el.onload = () => { clearTimeout(t); done({ ok: true, width: el.naturalWidth, height: el.naturalHeight }); };
     el.onerror = () => { clearTimeout(t); done({ ok: false, why: 'error' }); };
     document.body.appendChild(el);
     el.src = 'asset://localhost/' + encodeURIComponent(p);`,
    filePath,
  );
}

export const tests = [
  {
    name: 'media: a connection keeps its key in the vault only, survives a restart and goes whole',
    run: async ({ sandbox, driver, session, exitFile }) => {
      const key = `sk-media-${crypto.randomBytes(12).toString('hex')}`;
      const made = await invokeText(session, 'media_connect', {
        label: '  Studio  ',
        provider: 'openai-compatible',
        baseUrl: ' https://images.provider.example/v1// ',
        apiKey: `  ${key}\t`,
      });
      assert(made.ok, `media_connect: ${JSON.stringify(made)}`);
      const profile = JSON.parse(made.text);
      assertEqual(Object.keys(profile), ['id', 'label', 'provider', 'baseUrl'], 'profile keys in order');
      assertEqual(
        { label: profile.label, provider: profile.provider, baseUrl: profile.baseUrl },
        { label: 'Studio', provider: 'openai-compatible', baseUrl: 'https://images.provider.example/v1' },
        'the stored connection',
      );
      assertEqual(vaultSecret(service, profile.id), key, 'the trimmed key in the vault under the connection id');

      const profilesFile = path.join(sandbox.home, '.config/io.quelmaris.drelvaunt/media-byok/profiles.json');
      assertEqual(JSON.parse(fs.readFileSync(profilesFile, 'utf8')), [profile], 'profiles.json');
      assertEqual(filesHolding(sandbox.root, key), [], 'files holding the key');

      await session.delete();
      await driver.stop();
      const again = await launch(sandbox, exitFile);
      try {
        const listed = await invokeText(again.session, 'media_profiles', {});
        assertEqual(listed, { ok: true, text: `[${made.text}]` }, 'media_profiles after a restart');

        const removed = await again.session.invoke('media_disconnect', { id: profile.id });
        assertEqual(removed, { ok: true, value: null }, 'media_disconnect');
        assertEqual(vaultSecret(service, profile.id), null, 'the key after removal');
        assertEqual(await again.session.invoke('media_profiles', {}), { ok: true, value: [] }, 'media_profiles after removal');
        assertEqual(JSON.parse(fs.readFileSync(profilesFile, 'utf8')), [], 'profiles.json after removal');

        const odd = await again.session.invoke('media_disconnect', { id: profile.id.toUpperCase() });
        assertEqual(odd, { ok: false, error: 'Invalid request or connection ID' }, 'a non-canonical id');
      } finally {
        await again.close();
      }
      assertEqual(filesHolding(sandbox.root, key), [], 'files holding the key at the end');
    },
  },
  {
    name: 'media: media_output previews a saved PNG through the asset scheme and hands a video to the desktop opener',
    noSession: true,
    run: async ({ sandbox }) => {
      const bin = path.join(sandbox.root, 'bin');
      fs.mkdirSync(bin, { recursive: true });
      const record = path.join(sandbox.root, 'opened.txt');
      fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" >> '${record}'\n`, { mode: 0o755 });
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      const id = crypto.randomUUID();
      const [png, video] = layOutCompletedJob(sandbox, id);

      const app = await launch(sandbox, path.join(sandbox.root, 'exit-status'));
      try {
        const { session } = app;
        // Not in the scope until media_output has checked it.
        const before = await loadImage(session, png);
        assertEqual(before.ok, false, `the PNG before media_output: ${JSON.stringify(before)}`);

        const image = await invokeText(session, 'media_output', { id, index: 0, open: false });
        assertEqual(
          image,
          { ok: true, text: JSON.stringify({ path: png, kind: 'image', bytes: fs.statSync(png).size, publishable: true }) },
          'media_output of the PNG',
        );
        const shown = await loadImage(session, png);
        assertEqual(shown, { ok: true, width: 24, height: 16 }, 'the PNG in the page');

        const clip = await invokeText(session, 'media_output', { id, index: 1, open: true });
        assertEqual(
          clip,
          { ok: true, text: JSON.stringify({ path: video, kind: 'video', bytes: fs.statSync(video).size, publishable: true }) },
          'media_output of the video',
        );
        assertEqual(await waitForFile(record), `1|${video}\n`, 'what the desktop opener was given');
        const other = await invokeText(session, 'media_output', { id, index: 2, open: false });
        assertEqual(other, { ok: false, error: 'This output is not recorded in the job receipt' }, 'an index past the files');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'media: a fal job is submitted, refreshed until completed, and its output and receipt land in the project',
    noSession: true,
    run: async ({ sandbox }) => {
      // The build's fal queue base and a host for the finished image.
      const falHost = 'queue.fal.example';
      const resultHost = 'cdn.results.example';
      const key = `fal-e2e-${crypto.randomBytes(8).toString('hex')}`;
      const png = path.join(sandbox.root, 'out.png');
      const made = spawnSync('convert', ['-size', '8x8', 'xc:#c04040', `png:${png}`]);
      assertEqual(made.status, 0, `convert: ${made.stderr}`);
      const image = fs.readFileSync(png);
      let polls = 0;
      const reply = (res, status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const fal = await startRemoteFake({
        host: falHost,
        handler: (req, res) => {
          if (req.headers.authorization !== `Key ${key}`) return reply(res, 401, { detail: 'bad key' });
          const base = `https://${falHost}/fal-ai/flux/requests/req_e2e`;
          if (req.method === 'POST' && req.url === '/fal-ai/flux/schnell')
            return reply(res, 200, { request_id: 'req_e2e', status_url: `${base}/status`, response_url: base });
          if (req.url === '/fal-ai/flux/requests/req_e2e/status')
            return reply(res, 200, { status: ++polls < 2 ? 'IN_QUEUE' : 'COMPLETED' });
          if (req.url === '/fal-ai/flux/requests/req_e2e')
            return reply(res, 200, { images: [{ url: `https://${resultHost}/files/out.png` }] });
          return reply(res, 404, {});
        },
      });
      const results = await startRemoteFake({
        host: resultHost,
        routes: { '/files/out.png': { headers: { 'content-type': 'image/png' }, body: image } },
      });
      const project = path.join(sandbox.root, 'project');
      fs.mkdirSync(project, { recursive: true });
      try {
        await withRemoteSetup({ hosts: { [falHost]: fal.port, [resultHost]: results.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            const connected = await session.invoke('media_connect', { label: 'fal', provider: 'fal', baseUrl: '', apiKey: key });
            assert(connected.ok, `media_connect: ${JSON.stringify(connected)}`);
            const id = crypto.randomUUID();
            const request = { id, profileId: connected.value.id, kind: 'image', model: 'fal-ai/flux/schnell', prompt: 'a red square', options: { seed: 4 } };
            const submitted = await invokeText(session, 'media_submit', { workspace: project, request });
            assert(submitted.ok, `media_submit: ${JSON.stringify(submitted)}`);
            const job = JSON.parse(submitted.text);
            assertEqual(
              Object.keys(job),
              ['request', 'workspace', 'status', 'providerId', 'pollUrl', 'resultUrl', 'files', 'message', 'result'],
              'job keys in order',
            );
            assertEqual([job.status, job.providerId, job.result], ['processing', 'req_e2e', null], 'the submitted job');
            const posted = fal.requests.find((r) => r.method === 'POST');
            assertEqual(JSON.parse(posted.body), { prompt: 'a red square', seed: 4 }, 'the submission body');

            let last = job;
            for (let i = 0; i < 5 && last.status !== 'completed'; i++) {
              const refreshed = await session.invoke('media_refresh', { id });
              assert(refreshed.ok, `media_refresh: ${JSON.stringify(refreshed)}`);
              last = refreshed.value;
            }
            assertEqual(last.status, 'completed', `final job ${JSON.stringify(last)}`);
            const digest = crypto.createHash('sha256').update(image).digest('hex');
            const real = fs.realpathSync(project);
            const saved = path.join(real, '.quelmaris', 'media-output', id, `01-${digest}.png`);
            assertEqual(last.files, [saved], 'the saved output');
            assert(fs.readFileSync(saved).equals(image), 'the saved bytes');
            const receipt = JSON.parse(fs.readFileSync(path.join(real, '.quelmaris', 'media-results', `${id}.json`), 'utf8'));
            assertEqual(receipt, { id, status: 'completed', provider: 'req_e2e', files: [saved], message: null }, 'the project receipt');
            const listed = await session.invoke('media_jobs', { workspace: project });
            assertEqual(listed.value?.map((j) => [j.request.id, j.status]), [[id, 'completed']], 'media_jobs');
            assertEqual(results.requests.filter((r) => r.headers.authorization).length, 0, 'the key never went to the result host');
          } finally {
            await app.close();
          }
        });
      } finally {
        await fal.close();
        await results.close();
      }
      assertEqual(filesHolding(sandbox.root, key), [], 'files holding the key');
    },
  },
];
