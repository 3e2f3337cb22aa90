// The Assistant page in the real window, driven as a user would: signing in to a fake Ostrel on
// the page, a streamed reply rendered with its table and code, its image result opened from the
// page (the fake sees the load), a slow reply stopped at once while the service holds it open, the media
// tools opened on the reply; and the text-provider card in Settings saving a key, a conversation
// on "byok" answered by a provider fake, the key removed again. Screenshots at 1400 and 960 px.
import path from 'node:path';

import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until } from '../harness.mjs';
import { clickRail, openSettings, shotsAtWidths, showShell, textOf, writeProject } from '../pages.mjs';

const ostrelHost = 'api.ostrel.example';
const llmHost = 'llm.provider.example';
const token = 'ostrel-ui-session-' + Math.random().toString(36).slice(2);

const longReply = [
  '## Launch plan',
  '',
  'A week of posts, each with its own caption. See [the brief](https://api.ostrel.example/results/brief.html).',
  '',
  '| Day | Platform | Caption |',
  '|---|---|---|',
  ...Array.from({ length: 7 }, (_, i) => `| ${i + 1} | ${['Video', 'Photo', 'Story'][i % 3]} | The lamp unfolds, scene ${i + 1}, warm light at dusk |`),
  '',
  '```json',
  JSON.stringify({ schedule: Array.from({ length: 4 }, (_, i) => ({ day: i + 1, slot: '18:00', asset: `lamp-${i + 1}.mp4`, note: 'a rather long line that must scroll inside its block instead of widening the page' })) }),
  '```',
].join('\n');

const sse = (e) => `data: ${JSON.stringify(e)}\n\n`;

const shots = (session, name) => shotsAtWidths(session, name, [1400, 960], 1400);

const clickButton = async (session, label, scope = '') =>
  session.click(await session.findXPath(`${scope}//button[normalize-space(.)='${label}']`));

// Types into the control a label names, through WebDriver's keyboard.
async function typeInto(session, label, text, scope = 'main') {
  await session.exec(`const l = [...document.querySelectorAll(${JSON.stringify(`${scope} label`)})]
    .find((x) => x.textContent.trim().startsWith(arguments[0]));
    l.control.focus();`, label);
  const el = await session.cmd('GET', '/element/active');
  await session.sendKeys(Object.values(el)[0], text);
}

function choose(session, label, value, scope = 'main') {
  return session.exec(`const l = [...document.querySelectorAll(${JSON.stringify(`${scope} label`)})]
    .find((x) => x.textContent.trim() === arguments[0]);
    const s = l.control;
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[1]);
    s.dispatchEvent(new Event('change', { bubbles: true }));
    return s.value;`, label, value);
}

const lastTurnStatus = `const s = [...document.querySelectorAll('.assistant-message--assistant .assistant-turn-status')].pop();
  return s ? s.textContent : null;`;

// The slow reply stays open until release(), which comes only after the turn is stopped.
async function ostrelFake() {
  let held = null;
  const fake = await startRemoteFake({
    host: ostrelHost,
    handler(req, res, body) {
      const url = req.url.split('?')[0];
      if (url === '/api/auth/login') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ token, user: { user_id: 'u-ui', email: 'ada@ostrel.example' } }));
      }
      if (url === '/api/chat/stream') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        if (JSON.parse(body).message.startsWith('Take your time')) {
          // Held open: a stop must not wait for the service to send or close anything.
          res.write(sse({ type: 'status', content: 'Thinking it over' }));
          held = res;
          return undefined;
        }
        const pieces = longReply.match(/[\s\S]{1,200}/g);
        const parts = [sse({ type: 'status', content: 'Planning the week' }), ...pieces.map((p) => sse({ type: 'token', content: p })),
          sse({ type: 'done', image_url: '/results/1.png', image_generated: true })];
        let i = 0;
        const next = () => {
          if (i === parts.length) return res.end();
          res.write(parts[i++]);
          setTimeout(next, i === 1 ? 2500 : 120);
        };
        return next();
      }
      if (url === '/api/chat/cancel') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end('{}');
      }
      if (url.startsWith('/results/')) {
        res.writeHead(200, { 'content-type': 'text/html' });
        return res.end('<!doctype html><title>result</title><p>Result</p>');
      }
      res.writeHead(404, { 'content-type': 'text/plain' });
      return res.end('no route');
    },
  });
  fake.release = () => {
    if (!held) return;
    held.write(sse({ type: 'token', content: 'late words' }));
    held.end();
    held = null;
  };
  return fake;
}

export const tests = [
  {
    name: 'assistant-ui: sign in on the page, a rendered reply and its result, a stopped reply, the media tools on the reply',
    noSession: true,
    async run({ sandbox }) {
      writeProject(sandbox, path.join(sandbox.home, 'lamp-launch'), { id: '7a2b3c4d-5e6f-4a70-8b81-92c3d4e5f607' });
      const fake = await ostrelFake();
      try {
        await withRemoteSetup({ hosts: { [ostrelHost]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await showShell(session);
            await clickRail(session, 'Assistant');
            await session.waitFor(textOf('main.assistant-page .assistant-connect h2'), 15000);
            assertEqual(await session.exec(textOf('main.assistant-page .assistant-connect h2')), 'Connect Ostrel', 'the connect panel');
            assertEqual(await session.exec(textOf('main.assistant-page .assistant-welcome h2')), 'What would you like to work on?', 'welcome');
            await shots(session, 'assistant-ui-new-conversation');

            await typeInto(session, 'Email', 'typed@example.test');
            await typeInto(session, 'Password', 'pw-ui');
            await clickButton(session, 'Connect Ostrel');
            await session.waitFor(`return document.querySelector('main .assistant-status').textContent === 'Ostrel connected. Your message is ready to send.'`, 15000);
            assertEqual(await session.exec(textOf('main .assistant-account span')), 'Ostrel: ada@ostrel.example', 'the account line');
            assertEqual(await session.exec(`return !!document.querySelector('main .assistant-connect')`), false, 'connect panel gone');
            const login = fake.requests.find((r) => r.url === '/api/auth/login');
            assertEqual(JSON.parse(login.body), { email: 'typed@example.test', password: 'pw-ui' }, 'the sign-in as typed');

            // Send with the keyboard; the reply streams in, progress first.
            await typeInto(session, 'Message', 'Plan the lamp launch week');
            await session.exec(`document.querySelector('main .assistant-composer textarea').dispatchEvent(
              new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }))`);
            const running = await until('the running turn', () => session.exec(lastTurnStatus));
            assert(/^running · /.test(running), `the turn while it streams: ${running}`);
            await until('the finished reply', async () => /^complete · /.test((await session.exec(lastTurnStatus)) ?? ''));
            const rendered = await session.exec(`const m = [...document.querySelectorAll('.assistant-message--assistant .assistant-markdown')].pop();
              const pre = m.querySelector('pre');
              return { rows: m.querySelectorAll('tbody tr').length, heading: m.querySelector('h2')?.textContent,
                code: !!m.querySelector('pre code'), scrolls: pre.scrollWidth > pre.clientWidth,
                fits: m.getBoundingClientRect().right <= document.querySelector('.assistant-chat').getBoundingClientRect().right + 1 }`);
            assertEqual(rendered, { rows: 7, heading: 'Launch plan', code: true, scrolls: true, fits: true }, 'the rendered reply');
            assertEqual(await session.exec(textOf('.assistant-tasks .assistant-turn-status')),
              'complete: Response received. Review any assets and execution receipts before continuing.', 'task panel status');
            await shots(session, 'assistant-ui-long-reply');

            // The media tools open with the request and the finished reply.
            await clickButton(session, 'Create media from this brief');
            const prompt = await session.waitFor(`const t = [...document.querySelectorAll('.assistant-media label')].find((l) => l.textContent === 'Prompt / creative brief');
              return t ? t.control.value : null;`);
            assert(prompt.startsWith('Plan the lamp launch week\n\nAssistant brief:\n## Launch plan'), `the media prompt: ${prompt.slice(0, 80)}`);
            assertEqual(await session.exec(textOf('.assistant-media h2')), 'Create media for lamp-launch', 'media panel title');
            await session.exec(`document.querySelector('.assistant-media').scrollIntoView()`);
            await shots(session, 'assistant-ui-media-panel');
            await clickButton(session, 'Close media tools');

            // After the screenshots: the viewer window would stand over the main one.
            // The link inside the reply and the image result both open through the native side.
            await clickButton(session, 'Open image result');
            await until('the fake to see the image load', () => fake.requests.some((r) => r.url === '/results/1.png' && r.method === 'GET'));
            const before = await session.exec('return location.href');
            await session.click(await session.findXPath("//div[contains(@class,'assistant-markdown')]//a[normalize-space(.)='the brief']"));
            await until('the fake to see the brief load', () => fake.requests.some((r) => r.url === '/results/brief.html'));
            assertEqual(await session.exec('return location.href'), before, 'the main window stays on the app');

            // A slow reply, stopped from the page.
            await typeInto(session, 'Message', 'Take your time with this one');
            await clickButton(session, 'Send message');
            await until('the stop button', () => session.exec(`return [...document.querySelectorAll('main button')].some((b) => b.textContent === 'Stop response')`));
            await clickButton(session, 'Stop response');
            // Stop ends the exchange at once, while the service still holds the reply open: the
            // turn is stopped without waiting for the service's next line.
            const stopped = await until('the stopped turn', async () => {
              const s = await session.exec(lastTurnStatus);
              return /^stopped · /.test(s ?? '') ? s : null;
            });
            assertEqual(stopped, 'stopped · Stopped waiting. Remote work may continue; check results before submitting again.', 'the stopped line');
            // The notice comes with the stop command's answer, which may reach the page just after
            // the turn's own stopped line.
            const stopNotice = 'Stop requested. Remote work may continue; check results before sending again.';
            const notice = await until('the stop notice', async () => {
              const t = await session.exec(textOf('main .assistant-status'));
              return t === stopNotice ? t : null;
            }).catch(async () => session.exec(textOf('main .assistant-status')));
            assertEqual(notice, stopNotice, 'stop notice');
            assert(fake.requests.some((r) => r.url === '/api/chat/cancel'), 'the cancel request');
            fake.release();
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
    name: 'assistant-ui: a text-provider key saved in Settings answers a byok conversation and is removed again',
    noSession: true,
    async run({ sandbox }) {
      const provider = await startRemoteFake({
        host: llmHost,
        routes: {
          '/v1/chat/completions': {
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Three **steps**:\n\n1. Sketch\n2. Shoot\n3. Ship' } }] }),
          },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [llmHost]: provider.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await showShell(session);
            const key = 'sk-ui-' + Math.random().toString(36).slice(2);
            const card = 'dialog.settings-dialog[open] .modal__body';
            await openSettings(session, 'Manage provider keys');
            await session.waitFor(`return !!document.querySelector('${card}')`);
            await session.waitFor(`return [...document.querySelectorAll('${card} label')].some((l) => l.textContent === 'API Key (not set)')`);
            await typeInto(session, 'API Key', `  ${key}  `, card);
            await typeInto(session, 'Base URL', `https://${llmHost}/v1`, card);
            await typeInto(session, 'Model', 'm-ui', card);
            await clickButton(session, 'Save BYOK settings', "//dialog[@open]");
            await session.waitFor(`return [...document.querySelectorAll('${card} [role=status]')].some((s) => s.textContent === 'BYOK settings saved.')`, 15000);
            const keyField = `return [...document.querySelectorAll('${card} label')].find((l) => l.textContent.startsWith('API Key')).control.value`;
            assertEqual(await session.exec(keyField), '', 'the key field after saving');
            await shots(session, 'assistant-ui-provider-keys');
            await session.click(await session.find('[aria-label="Close settings"]'));

            await clickRail(session, 'Assistant');
            await session.waitFor(`return !!document.querySelector('main.assistant-page')`);
            // The route can be changed once the page has settled (it is held while the page is
            // busy): choose again until the choice holds.
            let route = '';
            for (const end = Date.now() + 10000; Date.now() < end && route !== 'byok'; await sleep(200)) {
              route = await choose(session, 'Run with', 'byok');
            }
            assertEqual(route, 'byok', 'the byok route');
            await session.waitFor(`return !document.querySelector('main .assistant-connect')`, 15000);
            await typeInto(session, 'Message', 'Give me three steps');
            await clickButton(session, 'Send message');
            await until('the provider reply', async () => /^complete · /.test((await session.exec(lastTurnStatus)) ?? ''));
            const reply = await session.exec(`const m = [...document.querySelectorAll('.assistant-message--assistant .assistant-markdown')].pop();
              return [m.querySelector('strong')?.textContent, m.querySelectorAll('ol li').length]`);
            assertEqual(reply, ['steps', 3], 'the rendered provider reply');
            const asked = provider.requests.filter((r) => r.url === '/v1/chat/completions');
            assertEqual(asked.length, 1, 'one provider call');
            assertEqual(asked[0].headers.authorization, `Bearer ${key}`, 'the trimmed key as sent');
            assertEqual(await session.exec(`return [...document.querySelectorAll('main label')].find((l) => l.textContent === 'Run with').control.disabled`),
              true, 'the route is locked once the conversation exists');

            await openSettings(session, 'Manage provider keys');
            await session.waitFor(`return [...document.querySelectorAll('${card} label')].some((l) => l.textContent === 'API Key (currently set — leave blank to keep it)')`, 15000);
            await clickButton(session, 'Remove stored key', "//dialog[@open]");
            await session.waitFor(`return [...document.querySelectorAll('${card} [role=status]')].some((s) => s.textContent === 'API key removed.')`, 15000);
            assertEqual(await session.exec(`return [...document.querySelectorAll('${card} label')].some((l) => l.textContent === 'API Key (not set)')`), true, 'not set');
            assertEqual(await session.exec(`return [...document.querySelectorAll('${card} button')].some((b) => b.textContent === 'Remove stored key')`), false, 'no remove button');
          } finally {
            await app.close();
          }
        });
      } finally {
        await provider.close();
      }
    },
  },
];
