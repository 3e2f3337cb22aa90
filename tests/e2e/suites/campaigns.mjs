// The social console as the user meets it on this system: the start text, the run button held
// off, and a state file written by an earlier session shown as accounts and publications.
import fs from 'node:fs';
import path from 'node:path';
import { assert, launch } from '../harness.mjs';

async function switchToPage(session, pathname) {
  for (const h of await session.cmd('GET', '/window/handles')) {
    await session.cmd('POST', '/window', { handle: h });
    if ((await session.exec('return location.pathname')) === pathname) return h;
  }
  throw new Error(`no window shows ${pathname}`);
}

function seed(sandbox) {
  const folder = path.join(sandbox.dataDir, 'social-automation');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'device-state.json'), JSON.stringify({
    bindings: { a1: { platform: 'youtube', tabId: 3, account_id: 'a1', identity: '@channel', display_name: '' } },
    pairing: { device_id: 'dev-1' },
    publicationHistory: [
      { id: 'p1', platform: 'youtube', status: 'published', post_url: 'https://www.youtube.com/watch?v=1' },
      { id: 'p2', platform: 'twitter', status: 'failed' },
    ],
  }));
}

const START = 'Native publishing requires the Windows build. Use Ostrel with Brisane on this system.';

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
      seed(sandbox);
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await session.waitFor(
          `const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Campaigns'));
           if (b) b.click();
           return !!b;`, 15000);
        await session.waitFor('return [...document.querySelectorAll(".campaigns-tag")].some((t) => t.textContent === "youtube · @channel")', 15000);
        const chip = await session.exec('return document.querySelector(".campaigns-worker .eco-status")?.className');
        assert(chip === 'eco-status eco-status--windows_required', `the chip: ${chip}`);
      } finally {
        await app.close();
      }
    },
  },
];
