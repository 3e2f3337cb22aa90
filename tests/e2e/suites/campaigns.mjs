// The social console as the user meets it on this system: the start text, the run button held
// off, and a state file written by an earlier session shown as accounts and publications; the
// Campaigns page's way into it; and the console's buttons against fake Ostrel and platform sites,
// where every step that needs DevTools access ends in the platform's own message.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup, until, switchToPage, xdotool, startWindowManager } from '../harness.mjs';

function seed(sandbox, moreBindings = {}) {
  const folder = path.join(sandbox.dataDir, 'social-automation');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'device-state.json'), JSON.stringify({
    bindings: { a1: { platform: 'youtube', tabId: 3, account_id: 'a1', identity: '@channel', display_name: '' }, ...moreBindings },
    pairing: { device_id: 'dev-1' },
    publicationHistory: [
      { id: 'p1', platform: 'youtube', status: 'published', post_url: 'https://www.youtube.com/watch?v=1' },
      { id: 'p2', platform: 'twitter', status: 'failed' },
    ],
  }));
}

const START = 'Native publishing requires the Windows build. Use Ostrel with Brisane on this system.';
const ostrelHost = 'api.ostrel.example';
const mainTitle = 'Quelmaris Drelvaunt';
const consoleTitle = 'Quelmaris Drelvaunt · Campaign worker';

// Top-level windows of the X server with exactly this title.
function windowsTitled(title) {
  const tree = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  assert(tree.status === 0, `xwininfo: ${tree.stderr}`);
  return tree.stdout.split('\n').filter((l) => l.includes(`"${title}"`));
}

async function consoleHandles(session) {
  const found = [];
  for (const h of await session.cmd('GET', '/window/handles')) {
    await session.cmd('POST', '/window', { handle: h });
    if ((await session.exec('return location.pathname')) === '/social/index.html') found.push(h);
  }
  return found;
}

async function openCampaigns(session) {
  await session.waitFor(
    `const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Campaigns'));
     if (b) b.click();
     return !!document.querySelector('.campaigns-page');`, 15000);
}

const pressCard = async (session, label) =>
  session.click(await session.findXPath(`//article[contains(@class,'eco-card')]//button[starts-with(normalize-space(.),'${label}')]`));

// Screenshots for a person to look at, kept only when QD_E2E_SHOTS names a folder.
async function shot(session, name) {
  const dir = process.env.QD_E2E_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const png = await session.cmd('GET', '/screenshot');
  fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(png, 'base64'));
}

// Presses a console button and reads the status line once the action has answered. The line is
// emptied first so that an earlier answer with the same text cannot pass for this one.
async function pressInConsole(session, id) {
  await session.exec('document.getElementById("status").textContent = ""');
  await session.click(await session.find(`#${id}`));
  const seen = await session.waitFor(
    `const s = document.getElementById("status");
     return s.textContent !== "" && s.textContent !== "Working…" && JSON.stringify({ text: s.textContent, role: s.getAttribute("role") });`,
    20000);
  return JSON.parse(seen);
}

// A console action this system refuses: whether it is off, and the reason its description points to.
const refused = (session, id) =>
  session.exec(`const b = document.getElementById(arguments[0]);
    const why = document.getElementById(b.getAttribute('aria-describedby') || '');
    return { disabled: b.disabled, reason: why && !why.hidden ? why.textContent : null };`, id);

const windowChoice = (session) =>
  session.exec('return [...document.querySelectorAll("#account-window option")].map((o) => ({ value: o.value, text: o.textContent }))');

// Whatever sticks out of the Campaigns page's parts, or makes the page scroll sideways.
const overflowScript = `
  const out = [];
  const within = (el, box, what) => {
    const r = el.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(what + ': ' + Math.round(r.left) + '..' + Math.round(r.right) + ' outside ' + Math.round(b.left) + '..' + Math.round(b.right));
    if (el.scrollWidth > el.clientWidth + 1) out.push(what + ': its content is ' + el.scrollWidth + ' wide in ' + el.clientWidth);
  };
  const page = document.querySelector('.campaigns-page');
  const se = document.scrollingElement;
  if (se.scrollWidth > innerWidth) out.push('document scrolls: ' + se.scrollWidth + ' > ' + innerWidth);
  if (page.scrollWidth > page.clientWidth) out.push('page scrolls: ' + page.scrollWidth + ' > ' + page.clientWidth);
  if (page.getBoundingClientRect().right > innerWidth + 0.5) out.push('page right edge ' + page.getBoundingClientRect().right + ' > ' + innerWidth);
  const cards = page.querySelector('.campaigns-cards');
  for (const c of cards.querySelectorAll('.eco-card')) {
    within(c, cards, 'card ' + c.querySelector('h2').textContent);
    for (const b of c.querySelectorAll('button')) within(b, c, 'button ' + b.textContent);
  }
  for (const panel of page.querySelectorAll('.eco-panel')) {
    for (const el of panel.querySelectorAll('h2, p, .eco-status, .campaigns-tag, button')) within(el, panel, el.className || el.tagName);
  }
  return out;`;

export const tests = [
  {
    name: 'campaigns: the console shows the start text, holds the run button off and lists a seeded state',
    noSession: true,
    async run({ sandbox }) {
      seed(sandbox);
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/social/index.html');
        await session.waitFor(`return document.getElementById("status")?.textContent === ${JSON.stringify(START)}`, 15000);
        const seen = await session.exec(`return JSON.stringify({
          title: document.title,
          pairing: document.getElementById("pair-state").textContent,
          run: document.getElementById("run").disabled,
          accounts: [...document.querySelectorAll("#accounts li")].map((li) => li.textContent),
          jobs: [...document.querySelectorAll("#jobs li")].map((li) => li.textContent),
          links: [...document.querySelectorAll("#jobs a")].map((a) => a.getAttribute("href")),
        })`);
        assert(seen === JSON.stringify({
          title: 'Social automation',
          pairing: 'Paired with Ostrel',
          run: true,
          accounts: ['youtube: @channel (@channel)'],
          jobs: ['youtube · published View receipt', 'twitter · failed'],
          links: ['https://www.youtube.com/watch?v=1'],
        }), `the console shows: ${seen}`);
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'campaigns: the Campaigns page tags the accounts of a seeded state and shows the platform chip',
    noSession: true,
    async run({ sandbox }) {
      // Long names, one of them a single word, are what a narrow window has to wrap.
      seed(sandbox, {
        a2: { platform: 'tiktok', tabId: 4, account_id: 'a2', identity: '@lamp.makers', display_name: 'The lamp makers of the northern harbour, evening edition' },
        a3: { platform: 'instagram', tabId: 5, account_id: 'a3', identity: 'lamp_makers_and_their_unusually_long_handle_x', display_name: '' },
      });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await openCampaigns(session);
        await session.waitFor('return [...document.querySelectorAll(".campaigns-tag")].some((t) => t.textContent === "youtube · @channel")', 15000);
        const chip = await session.exec('return document.querySelector(".campaigns-worker .eco-status")?.className');
        assert(chip === 'eco-status eco-status--windows_required', `the chip: ${chip}`);
        assertEqual(await session.exec('return [...document.querySelectorAll(".campaigns-tag")].map((t) => t.textContent)'), [
          'youtube · @channel',
          'tiktok · The lamp makers of the northern harbour, evening edition',
          'instagram · lamp_makers_and_their_unusually_long_handle_x',
        ], 'one tag per account, the display name where there is one');

        for (const width of [1400, 960]) {
          await session.cmd('POST', '/window/rect', { width, height: 900 });
          await until(`the page at ${width} pixels`, () => session.exec('return Math.abs(window.outerWidth - arguments[0]) <= 2 || Math.abs(window.innerWidth - arguments[0]) <= 2', width));
          await sleep(300);
          await shot(session, `campaigns-${width}`);
          assertEqual(await session.exec(overflowScript), [], `nothing overflows at ${width} pixels`);
          await session.exec('document.querySelector(".campaigns-worker").scrollIntoView({ block: "start" })');
          await sleep(200);
          await shot(session, `campaigns-${width}-worker`);
          await session.exec('document.querySelector(".campaigns-page").scrollIntoView({ block: "start" })');
        }
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'campaigns: Manage local publishing opens one console, pressed twice still one, started with its run button off',
    noSession: true,
    async run({ sandbox }) {
      const wm = await startWindowManager();
      try {
        const app = await launch(sandbox);
        try {
          const { session } = app;
          const main = await switchToPage(session, '/index.html');
          await openCampaigns(session);
          await pressCard(session, 'Manage local publishing');
          await until('the console to open and take the focus', () => xdotool('getactivewindow', 'getwindowname') === consoleTitle);

          // Back to the main window, and the same button again: the console comes forward.
          const mainXid = xdotool('search', '--onlyvisible', '--name', `^${mainTitle}$`)?.split('\n')[0];
          assert(mainXid, 'the main window on screen');
          xdotool('windowactivate', mainXid);
          await until('the main window to have the focus', () => xdotool('getactivewindow', 'getwindowname') === mainTitle);
          await session.cmd('POST', '/window', { handle: main });
          await pressCard(session, 'Manage local publishing');
          await until('the console to come forward', () => xdotool('getactivewindow', 'getwindowname') === consoleTitle);

          assertEqual(windowsTitled(consoleTitle).length, 1, 'one console window on screen');
          const consoles = await consoleHandles(session);
          assertEqual(consoles.length, 1, 'one console page');
          await session.cmd('POST', '/window', { handle: consoles[0] });
          await session.waitFor(`return document.getElementById("status")?.textContent === ${JSON.stringify(START)}`, 20000);
          const seen = JSON.parse(await session.exec(`return JSON.stringify({
            role: document.getElementById("status").getAttribute("role"),
            run: document.getElementById("run").disabled,
            runLabel: document.getElementById("run").textContent,
            pairing: document.getElementById("pair-state").textContent,
            product: document.getElementById("product").textContent,
            accounts: document.querySelectorAll("#accounts li").length,
            jobs: document.querySelectorAll("#jobs li").length,
            size: [innerWidth, innerHeight],
          })`));
          assertEqual(seen, {
            role: 'status', run: true, runLabel: 'Run approved schedule', pairing: 'Not paired',
            product: 'Quelmaris Drelvaunt 2.2.2', accounts: 0, jobs: 0, size: [760, 860],
          }, 'the started console');
          await shot(session, 'console-start');
        } finally {
          await app.close();
        }
      } finally {
        await wm.stop();
      }
    },
  },
  {
    name: 'campaigns: the console opens Ostrel on its sign-in page; pairing and connecting, which this system refuses, are disabled with the reason beside each',
    noSession: true,
    async run({ sandbox }) {
      const html = () => ({ 'content-type': 'text/html' });
      const ostrel = await startRemoteFake({
        host: ostrelHost,
        handler(req, res) {
          const url = req.url.split('?')[0];
          if (url === '/login') {
            res.writeHead(302, { location: '/social-connections' });
            return res.end();
          }
          if (url === '/social-connections') {
            res.writeHead(200, html());
            return res.end('<!doctype html><title>Social connections</title><p>Social connections</p>');
          }
          res.writeHead(404, { 'content-type': 'text/plain' });
          res.end('no route');
        },
      });
      const tiktok = await startRemoteFake({
        host: 'www.tiktok.com',
        routes: { '/': { status: 200, headers: html(), body: '<!doctype html><title>TikTok</title><p>home</p>' } },
      });
      try {
        await withRemoteSetup({ hosts: { [ostrelHost]: ostrel.port, 'www.tiktok.com': tiktok.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            await switchToPage(session, '/index.html');
            await openCampaigns(session);
            await pressCard(session, 'Manage local publishing');
            const consoles = await until('the console window', async () => {
              const found = await consoleHandles(session);
              return found.length > 0 && found;
            });
            await session.cmd('POST', '/window', { handle: consoles[0] });
            await session.waitFor(`return document.getElementById("status")?.textContent === ${JSON.stringify(START)}`, 20000);
            assertEqual(await windowChoice(session), [], 'no windows to choose before any opens');

            // Not paired: Ostrel opens on its sign-in page, which sends a signed-in user on.
            assertEqual(await pressInConsole(session, 'open-ostrel'), { text: 'Done.', role: 'status' }, 'Open Ostrel');
            await until('the sign-in page and its redirect to load', () => ostrel.requests.some((r) => r.url === '/social-connections'));
            assertEqual(ostrel.requests.map((r) => [r.method, r.url]),
              [['GET', '/login?next=%2Fsocial-connections'], ['GET', '/social-connections']], 'what the Ostrel window loaded');
            const ostrelChoice = await until('the console to list the Ostrel window where it landed', async () => {
              const listed = await windowChoice(session);
              return listed.length === 1 && listed[0].text === `${ostrelHost}/social-connections` && listed;
            });

            // This system cannot publish: its note comes first, and the actions it would refuse are off, each saying why.
            assertEqual(await session.exec(`const n = document.getElementById('platform-note');
              return { shown: !n.hidden, first: n === document.querySelector('main h1').nextElementSibling, text: n.textContent };`),
              { shown: true, first: true, text: START }, 'the platform note');
            assertEqual(await refused(session, 'pair'), { disabled: true, reason: 'Pairing runs in the Windows build.' }, 'Pair this app');
            assertEqual(await session.exec('return document.getElementById("pair-state").textContent'), 'Not paired', 'still not paired');

            assertEqual(await session.exec('return document.getElementById("account-window").value'), ostrelChoice[0].value, 'the Ostrel window chosen');
            assertEqual(await refused(session, 'connect'), { disabled: true, reason: 'Connecting accounts runs in the Windows build.' },
              'Connect with the Ostrel window');

            // A platform's own site, opened from the console's platform choice.
            await session.click(await session.find('#platform option[value="tiktok"]'));
            assertEqual(await pressInConsole(session, 'open-platform'), { text: 'Done.', role: 'status' }, 'Open platform');
            await until('the platform page to load', () => tiktok.requests.some((r) => r.url === '/'));
            const listed = await until('the console to list both windows', async () => {
              const l = await windowChoice(session);
              return l.length === 2 && l;
            });
            assertEqual(listed.map((o) => o.text), [`${ostrelHost}/social-connections`, 'www.tiktok.com/'], 'the windows to choose from');
            await session.click(await session.find(`#account-window option[value="${listed[1].value}"]`));
            assertEqual(await refused(session, 'connect'), { disabled: true, reason: 'Connecting accounts runs in the Windows build.' },
              'Connect with the platform window');
            assertEqual(await session.exec('return document.getElementById("account-window").value'), listed[1].value,
              'the choice stays');
            assertEqual(await session.exec('return document.querySelectorAll("#accounts li").length'), 0, 'no account bound');
            assertEqual(tiktok.requests.map((r) => [r.method, r.url]), [['GET', '/']], 'connecting loaded nothing more on the platform');
            await session.exec('document.getElementById("status").scrollIntoView({ block: "end" })');
            await shot(session, 'console-after-connect');
          } finally {
            await app.close();
          }
        });
      } finally {
        await Promise.all([ostrel.close(), tiktok.close()]);
      }
    },
  },
];
