// The media pages in the real window: connections added through the Settings block land in the
// vault of the run's keyring, the Create page lists them, browses OpenRouter's catalogue (a fake
// under its real name, asked without the key) and offers its formats; the page without a project
// offers the folder chooser. Screenshots from the X server at 1400 and 960 px.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, sleep, startRemoteFake, vaultSecret, withRemoteSetup } from '../harness.mjs';
import { openSettings, saveScreenshot, shotsAtWidths, showShell, textOf, writeProject } from '../pages.mjs';

const routerHost = 'openrouter.example';
const falHost = 'queue.fal.example';
const falFiles = 'files.fal.example';
const service = 'io.quelmaris.drelvaunt.byok';

const button = (session, scope, label) =>
  session.findXPath(`${scope}//button[normalize-space(.)='${label}']`);

async function clickButton(session, scope, label) {
  await session.click(await button(session, scope, label));
}

// The control inside the label whose own text is `label`, within `scope` (a CSS selector).
const control = (scope, label) => `[...document.querySelectorAll(${JSON.stringify(`${scope} label`)})]
  .find((l) => l.firstElementChild && l.firstElementChild.textContent === ${JSON.stringify(label)})
  ?.control`;

async function typeInto(session, scope, label, text) {
  await session.exec(`const c = ${control(scope, label)}; c.focus();`);
  const el = await session.cmd('GET', '/element/active');
  await session.sendKeys(Object.values(el)[0], text);
}

// A select is chosen the way the page hears it: the value set through the element's own setter,
// then a change event.
function choose(session, scope, label, value) {
  return session.exec(`const s = ${control(scope, label)};
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[0]);
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return s.value;`, value);
}

const statusOf = (scope) => textOf(`${scope} [role=status]`);

const writeMediaProject = (sandbox) =>
  writeProject(sandbox, path.join(sandbox.home, 'projects', 'spring-campaign-with-a-rather-long-folder-name', 'media-studio'),
    { id: '6f1d2c3b-4a5e-4f60-8a71-92b3c4d5e6f7' });

const catalogue = {
  data: [
    {
      id: 'studio/motion-one',
      name: 'Motion One',
      supported_durations: [5, 10],
      supported_resolutions: ['720p', '1080p'],
      supported_aspect_ratios: ['16:9', '9:16'],
    },
    { id: 'studio/motion-lite', name: 'Motion Lite' },
  ],
};

const dialog = 'dialog.settings-dialog[open]';

// Sets a text field or area the way typing would reach React: the element's own setter, then input.
function setField(session, scope, label, value) {
  return session.exec(`const c = ${control(scope, label)};
    const proto = c instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(c, arguments[0]);
    c.dispatchEvent(new Event('input', { bubbles: true }));
    return c.value;`, value);
}

const jobTitles = (tools) => `return [...document.querySelectorAll('${tools} .media-job h4')].map((h) => h.textContent)`;

async function clickInCard(session, index, label) {
  await session.click(await session.findXPath(`(//article[contains(@class,'media-job')])[${index + 1}]//button[normalize-space(.)='${label}']`));
}

// A still and a short MJPEG clip in a QuickTime file (what the default GStreamer plugins play).
function makeMedia(dir) {
  const png = path.join(dir, 'still.png');
  const made = spawnSync('convert', ['-size', '64x40', 'gradient:#3a7bd5-#f2cc60', `png:${png}`]);
  assertEqual(made.status, 0, `convert: ${made.stderr}`);
  const mov = path.join(dir, 'clip.mov');
  const gst = spawnSync('gst-launch-1.0', [
    '-q', 'videotestsrc', 'num-buffers=40', '!', 'video/x-raw,width=160,height=120,framerate=10/1', '!', 'jpegenc',
    '!', 'qtmux', '!', 'filesink', `location=${mov}`,
  ]);
  assertEqual(gst.status, 0, `gst-launch-1.0: ${gst.stderr}`);
  return { png: fs.readFileSync(png), mov: fs.readFileSync(mov) };
}

// The image preview of a card once it has loaded.
const previewOf = (index) => `const [done] = arguments;
  const el = document.querySelectorAll('.media-job')[${index}]?.querySelector('img.media-preview');
  if (!el) return done(null);
  const t = setTimeout(() => done({ ok: false, why: 'timeout' }), 15000);
  const report = () => { clearTimeout(t); done({ ok: el.naturalWidth > 0, width: el.naturalWidth, alt: el.alt }); };
  if (el.complete && el.naturalWidth > 0) return report();
  el.onload = report;
  el.onerror = () => { clearTimeout(t); done({ ok: false, why: 'error' }); };
  return undefined;`;

export const tests = [
  {
    name: 'media-ui: connections added in Settings, listed and browsed on Create',
    noSession: true,
    async run({ sandbox }) {
      const project = writeMediaProject(sandbox);
      const router = await startRemoteFake({
        host: routerHost,
        routes: {
          '/api/v1/videos/models': { headers: { 'content-type': 'application/json' }, body: JSON.stringify(catalogue) },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [routerHost]: router.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await showShell(session);

            // Settings → Provider keys, three connections through the form.
            await openSettings(session, 'Manage provider keys');
            await session.waitFor(`return !!document.querySelector('${dialog} .provider-connections:not([hidden])')`);
            const block = `${dialog} .provider-connections`;
            const keys = {};
            const longBase = 'https://images.gateway.example/v1/organisations/spring-campaign-studio-2026/projects/media-production-pipeline/images-api';
            for (const [name, provider, key, base] of [
              ['Studio router', 'openrouter', 'sk-or-e2e-' + Date.now(), null],
              ['Fal studio', 'fal', 'fal-e2e-' + Date.now(), null],
              ['Gateway images', 'openai-compatible', 'sk-gw-e2e-' + Date.now(), longBase],
            ]) {
              await typeInto(session, block, 'Connection name', name);
              assertEqual(await choose(session, block, 'Provider', provider), provider, `provider ${provider} chosen`);
              if (base) {
                await session.exec(`const c = ${control(block, 'HTTPS API base URL')};
                  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(c, '');
                  c.dispatchEvent(new Event('input', { bubbles: true }));`);
                await typeInto(session, block, 'HTTPS API base URL', base);
              }
              await typeInto(session, block, 'Provider API key', key);
              await clickButton(session, "//dialog[@open]//section[contains(@class,'provider-connections')]", 'Add media connection');
              await session.waitFor(statusOf(block), 10000);
              assertEqual(await session.exec(statusOf(block)),
                'Connection saved. Choose its model in Creative → Your media providers.', `saved ${name}`);
              keys[name] = key;
              const fields = await session.exec(`return [${control(block, 'Connection name')}.value, ${control(block, 'Provider API key')}.value]`);
              assertEqual(fields, ['', ''], `name and key emptied after ${name}`);
            }
            const listed = await session.exec(`return [...document.querySelectorAll('${block} .provider-list li')].map((li) =>
              [li.querySelector('strong').textContent, li.querySelector('small').textContent])`);
            assertEqual(listed, [
              ['Studio router · openrouter', 'https://openrouter.example/api/v1'],
              ['Fal studio · fal', 'https://queue.fal.example'],
              ['Gateway images · openai-compatible', longBase],
            ], 'the connections listed');
            const profiles = await session.invoke('media_profiles', {});
            assert(profiles.ok, `media_profiles: ${JSON.stringify(profiles)}`);
            for (const p of profiles.value) assertEqual(vaultSecret(service, p.id), keys[p.label], `the key of ${p.label} in the vault`);
            // The long address wraps inside the dialog instead of widening it.
            const fits = await session.exec(`const b = document.querySelector('${block}');
              return [...b.querySelectorAll('.provider-list li')].every((li) => li.getBoundingClientRect().right <= b.getBoundingClientRect().right + 1)`);
            assertEqual(fits, true, 'connection rows fit the block');
            await shotsAtWidths(session, 'media-ui-provider-keys', [1400, 960], 1400);
            await session.click(await session.find('[aria-label="Close settings"]'));
            await session.waitFor(`return !document.querySelector('${dialog}')`);

            // Create: the project panel and the media tools with the new connections.
            await clickButton(session, "//nav[@aria-label='Application']", '✧Create');
            await session.waitFor(`return !!document.querySelector('main.create-page section.media-tools')`);
            const panel = await session.exec(`const p = document.querySelector('.create-project');
              return [p.querySelector('h2').textContent, p.querySelector('.media-path').textContent, p.querySelector('button').textContent]`);
            assertEqual(panel, ['media-studio', fs.realpathSync(project), 'Start main agent'], 'the project panel');
            const tools = 'section.media-tools';
            await session.waitFor(`return (${control(tools, 'Connection')}).options.length === 4`);
            const options = await session.exec(`return [...(${control(tools, 'Connection')}).options].map((o) => o.textContent)`);
            assertEqual(options, ['Choose a connection', 'Studio router · openrouter', 'Fal studio · fal', 'Gateway images · openai-compatible'],
              'connections offered');
            assertEqual(await session.exec(`return (${control(tools, 'Connection')}).selectedOptions[0].textContent`),
              'Studio router · openrouter', 'the first connection chosen');
            assertEqual(await choose(session, tools, 'Media type', 'video'), 'video', 'video chosen');
            await clickButton(session, "//section[contains(@class,'media-tools')]", 'Browse available models');
            await session.waitFor(`return /models available/.test(document.querySelector('${tools} [role=status]')?.textContent ?? '')`, 15000);
            assertEqual(await session.exec(statusOf(tools)), '2 models available. Choose a model above or enter its exact ID.', 'browse status');
            const asked = router.requests.filter((r) => r.url.startsWith('/api/v1/videos/models'));
            assertEqual(asked.length, 1, 'one catalogue request');
            assertEqual(asked[0].headers.authorization, undefined, 'the catalogue is asked without the key');
            const suggestions = await session.exec(`return [...document.querySelectorAll('${tools} datalist option')].map((o) => [o.value, o.label])`);
            assertEqual(suggestions, [['studio/motion-one', 'Motion One'], ['studio/motion-lite', 'Motion Lite']], 'model suggestions');
            await typeInto(session, tools, 'Model ID from your provider', 'studio/motion-one');
            await session.waitFor(`return !!(${control(tools, 'Duration (seconds)')})`);
            assertEqual(await choose(session, tools, 'Duration (seconds)', '10'), '10', 'duration chosen');
            assertEqual(await choose(session, tools, 'Aspect ratio', '9:16'), '9:16', 'ratio chosen');
            const optionsText = await session.exec(`return document.querySelector('${tools} details textarea').value`);
            assertEqual(optionsText, '{\n  "duration": 10,\n  "aspect_ratio": "9:16"\n}', 'the options text rewritten');
            await typeInto(session, tools, 'Prompt / creative brief', 'A ten-second loop of a paper lamp unfolding at dusk.');
            const generate = await session.exec(`return [...document.querySelectorAll('${tools} button')].find((b) => b.textContent === 'Generate with my provider').disabled`);
            assertEqual(generate, false, 'Generate offered with connection, model and prompt');
            await session.exec(`document.querySelector('${tools} details').open = true`);
            for (const width of [1400, 960]) {
              await session.cmd('POST', '/window/rect', { width, height: 900 });
              await sleep(400);
              const overflow = await session.exec(`const page = document.querySelector('main.create-page');
                return [...page.querySelectorAll('.eco-panel, .media-fields label, textarea, button')]
                  .filter((el) => el.getBoundingClientRect().right > page.getBoundingClientRect().right + 1).map((el) => el.className || el.tagName)`);
              assertEqual(overflow, [], `nothing on the Create page runs past its right edge at ${width}`);
              await saveScreenshot(session, `media-ui-create-${width}`);
            }
          } finally {
            await app.close();
          }
        });
      } finally {
        await router.close();
      }
    },
  },
  {
    name: 'media-ui: an OpenRouter image and a fal video generated on Create, refreshed to completed, the image previewed and the clip read by the player',
    noSession: true,
    async run({ sandbox }) {
      const project = writeMediaProject(sandbox);
      const media = makeMedia(sandbox.root);
      const router = await startRemoteFake({
        host: routerHost,
        handler(req, res) {
          if (req.method === 'POST' && req.url === '/api/v1/images') {
            res.writeHead(200, { 'content-type': 'application/json' });
            return res.end(JSON.stringify({ data: [{ b64_json: media.png.toString('base64') }] }));
          }
          res.writeHead(404);
          return res.end();
        },
      });
      const fal = await startRemoteFake({
        host: falHost,
        handler(req, res) {
          const base = `https://${falHost}/fal-ai/motion/requests/req-ui-1`;
          const json = (v) => {
            res.writeHead(200, { 'content-type': 'application/json' });
            res.end(JSON.stringify(v));
          };
          if (req.method === 'POST' && req.url === '/fal-ai/motion') return json({ request_id: 'req-ui-1', status_url: `${base}/status`, response_url: base });
          if (req.url === '/fal-ai/motion/requests/req-ui-1/status') return json({ status: 'COMPLETED' });
          if (req.url === '/fal-ai/motion/requests/req-ui-1') return json({ video: { url: `https://${falFiles}/clip.mov` } });
          res.writeHead(404);
          return res.end();
        },
      });
      const files = await startRemoteFake({
        host: falFiles,
        routes: { '/clip.mov': { headers: { 'content-type': 'video/quicktime' }, body: media.mov } },
      });
      try {
        await withRemoteSetup({ hosts: { [routerHost]: router.port, [falHost]: fal.port, [falFiles]: files.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await showShell(session);
            for (const [label, provider] of [['Studio router', 'openrouter'], ['Fal studio', 'fal']]) {
              const made = await session.invoke('media_connect', { label, provider, baseUrl: '', apiKey: `key-${provider}-ui` });
              assert(made.ok, `media_connect ${provider}: ${JSON.stringify(made)}`);
            }
            await clickButton(session, "//nav[@aria-label='Application']", '✧Create');
            const tools = 'section.media-tools';
            await session.waitFor(`return (${control(tools, 'Connection')})?.options.length === 3`, 15000);

            // An image on OpenRouter: the reply is kept, the refresh saves the file.
            await setField(session, tools, 'Model ID from your provider', 'studio/still-one');
            await setField(session, tools, 'Prompt / creative brief', 'A paper lamp on a desk, soft evening light.');
            await clickButton(session, "//section[contains(@class,'media-tools')]", 'Generate with my provider');
            await session.waitFor(`return /submitted to your provider/.test(document.querySelector('${tools} [role=status]')?.textContent ?? '')`, 20000);
            assertEqual(await session.exec(jobTitles(tools)), ['image · studio/still-one — processing'], 'the image job');
            const generateDisabled = `return [...document.querySelectorAll('${tools} button')].find((b) => b.textContent === 'Generate with my provider').disabled`;
            assertEqual(await session.exec(generateDisabled), true, 'the same request cannot be generated again');
            const sent = router.requests.find((r) => r.url === '/api/v1/images');
            assertEqual(sent.headers.authorization, 'Bearer key-openrouter-ui', 'the connection key on the submission');
            assertEqual(JSON.parse(sent.body), { prompt: 'A paper lamp on a desk, soft evening light.', model: 'studio/still-one' }, 'the submission body');
            await clickInCard(session, 0, 'Refresh job / retry download');
            await session.waitFor(`return /completed$/.test(document.querySelector('${tools} .media-job h4')?.textContent ?? '')`, 20000);
            await clickInCard(session, 0, 'Preview asset');
            const still = await session.waitFor(`return !!document.querySelector('.media-job .media-preview')`, 15000) && await session.execAsync(previewOf(0));
            assertEqual(still, { ok: true, width: 64, alt: 'Generated asset for review' }, 'the image preview');
            const note = await session.exec(`return [...document.querySelectorAll('.media-job')[0].querySelectorAll('.media-output .media-note')].pop()?.textContent`);
            assert(/^0\.0 MB · File type and size fit the local publisher\./.test(note), `the size line: ${note}`);

            // A video on fal: the receipt's status and result addresses, the clip from the result host.
            await clickButton(session, "//section[contains(@class,'media-tools')]", 'New request');
            const falId = (await session.invoke('media_profiles', {})).value.find((p) => p.provider === 'fal').id;
            assertEqual(await choose(session, tools, 'Connection', falId), falId, 'fal chosen');
            assertEqual(await choose(session, tools, 'Media type', 'video'), 'video', 'video chosen');
            await setField(session, tools, 'Model ID from your provider', 'fal-ai/motion');
            await setField(session, tools, 'Prompt / creative brief', 'The lamp unfolds, four seconds.');
            await clickButton(session, "//section[contains(@class,'media-tools')]", 'Generate with my provider');
            await session.waitFor(`return document.querySelectorAll('${tools} .media-job').length === 2`, 20000);
            // The cards are listed newest receipt first, and a receipt written again moves its card:
            // the video's card is found by its title each time.
            const videoCard = `[...document.querySelectorAll('${tools} .media-job')].find((c) => c.querySelector('h4')?.textContent.startsWith('video'))`;
            const videoIndex = () => session.exec(`return [...document.querySelectorAll('${tools} .media-job h4')].findIndex((h) => h.textContent.startsWith('video'))`);
            await session.waitFor(`return !!${videoCard}`, 20000);
            assertEqual(await session.exec(`return ${videoCard}?.querySelector('h4').textContent`),
              'video · fal-ai/motion — processing', 'the fal job');
            assertEqual(fal.requests.find((r) => r.method === 'POST').headers.authorization, 'Key key-fal-ui', 'fal key scheme');
            await clickInCard(session, await videoIndex(), 'Refresh job / retry download');
            await session.waitFor(`return ${videoCard}?.querySelector('h4').textContent.endsWith('completed')`, 20000);
            assert(files.requests.some((r) => r.url === '/clip.mov'), 'the result host served the clip');
            await clickInCard(session, await videoIndex(), 'Preview asset');
            await session.waitFor(`return !!${videoCard}?.querySelector('.media-preview')`, 15000);
            const saved = (await session.invoke('media_jobs', { workspace: fs.realpathSync(project) })).value.find((j) => j.request.kind === 'video');
            assertEqual(saved.files.length, 1, 'one saved clip');
            assertEqual(fs.readFileSync(saved.files[0]).equals(media.mov), true, 'the saved clip is the result host\'s file');
            // The player gets the clip as a blob read through the asset scheme (the web view's
            // player cannot read the asset scheme itself), and must get as far as its frame size.
            await session.waitFor(`const v = ${videoCard}?.querySelector('video.media-preview');
              return !!v && v.readyState >= 1`, 15000);
            const player = await session.exec(`const v = ${videoCard}?.querySelector('.media-preview');
              return [v.tagName, v.controls, v.getAttribute('preload'), v.getAttribute('src').startsWith('blob:'), v.error?.code ?? 0, v.videoWidth, v.videoHeight]`);
            assertEqual(player, ['VIDEO', true, 'metadata', true, 0, 160, 120], 'the video player reads the clip');
            const sizeLine = await session.exec(`return [...${videoCard}?.querySelectorAll('.media-output .media-note')].pop()?.textContent`);
            assertEqual(sizeLine, `${(media.mov.length / 1024 / 1024).toFixed(1)} MB · File type and size fit the local publisher. Review the content and platform requirements before scheduling.`, 'the clip size line');
            await session.exec(`document.querySelector('${tools} .media-job').scrollIntoView()`);
            await shotsAtWidths(session, 'media-ui-jobs');
          } finally {
            await app.close();
          }
        });
      } finally {
        await Promise.all([router.close(), fal.close(), files.close()]);
      }
    },
  },
  {
    name: 'media-ui: without a project the Create page offers the folder chooser',
    async run({ session }) {
      await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
      await clickButton(session, "//nav[@aria-label='Application']", '✧Create');
      const empty = await session.waitFor(`const e = document.querySelector('main.create-page .eco-empty');
        return e ? [e.querySelector('h2').textContent, e.querySelector('p').textContent, e.querySelector('button').textContent] : null`);
      assertEqual(empty, ['Choose a project for your media', 'Assets, requests and receipts are saved together in your local project.',
        'Choose project folder'], 'the empty state');
      await shotsAtWidths(session, 'media-ui-create-empty');
    },
  },
];
