// The pages a user moves between, read by axe-core in the real window: no serious or critical
// violation on Home, the deck with a running workspace, the Assistant, Create, Activity and the
// Settings dialog, at both window sizes.
import fs from 'node:fs';
import path from 'node:path';

import { assertEqual, launch, sleep } from '../harness.mjs';
import { clickRail, createDeckWorkspace, openDeck, openSettings, showShell } from '../pages.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..');
const axeSource = () => fs.readFileSync(path.join(repo, 'ui', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// What axe finds on the page as it stands, serious and critical only, a few nodes each.
async function violations(session, source) {
  if (!(await session.exec('return !!window.axe'))) await session.exec(`${source}\n;return !!window.axe;`);
  return session.execAsync(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { resultTypes: ['violations'] }).then(
       (r) => done(r.violations
         .filter((v) => v.impact === 'serious' || v.impact === 'critical')
         .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 4).map((n) => n.target.join(' ')) }))),
       (e) => done([{ id: 'axe failed', impact: 'critical', nodes: [String(e)] }]));`,
  );
}

export const tests = [
  {
    name: 'a11y: axe finds no serious or critical violation on the main pages and in Settings, at 1400×900 and 960×700',
    noSession: true,
    async run({ sandbox }) {
      const source = axeSource();
      const dir = path.join(sandbox.root, 'a11y-site');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'a11y-site', scripts: { dev: 'echo ready' } }));
      const answers = path.join(sandbox.root, 'dialog-answers.txt');
      fs.writeFileSync(answers, `${dir}\n`);
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
      const app = await launch(sandbox);
      try {
        await runPages(app.session, source);
      } finally {
        await app.close();
      }
    },
  },
];

// The landmark rules axe counts as moderate, on the deck with a running workspace, signed out (its
// notice, status bar and gated pane shown) at both window sizes: the deck's own header and footer
// inside the page's main landmark are no banner and no contentinfo of their own.
tests.push({
  name: 'a11y: the deck holds no banner or contentinfo landmark inside the page, at 1400×900 and 960×600',
  noSession: true,
  async run({ sandbox }) {
    const source = axeSource();
    const dir = path.join(sandbox.root, 'landmarks');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'landmarks', scripts: { dev: 'echo ready' } }));
    const answers = path.join(sandbox.root, 'dialog-answers.txt');
    fs.writeFileSync(answers, `${dir}\n`);
    sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
    const app = await launch(sandbox);
    const { session } = app;
    try {
      await showShell(session);
      await openDeck(session);
      await createDeckWorkspace(session, 'fullStack', 3);
      const found = {};
      for (const [width, height] of [[1400, 900], [960, 600]]) {
        await session.cmd('POST', '/window/rect', { width, height });
        await sleep(800);
        if (!(await session.exec('return !!window.axe'))) await session.exec(`${source}\n;return !!window.axe;`);
        const v = await session.execAsync(
          `const done = arguments[arguments.length - 1];
           window.axe.run(document, { runOnly: ['landmark-banner-is-top-level', 'landmark-contentinfo-is-top-level',
             'landmark-no-duplicate-banner', 'landmark-no-duplicate-contentinfo', 'landmark-unique'] }).then(
             (r) => done(r.violations.map((x) => ({ id: x.id, nodes: x.nodes.slice(0, 4).map((n) => n.target.join(' ')) }))),
             (e) => done([{ id: 'axe failed', nodes: [String(e)] }]));`,
        );
        if (v.length) found[`${width}×${height}`] = v;
      }
      assertEqual(found, {}, 'landmark violations on the deck');
    } finally {
      await app.close();
    }
  },
});

async function runPages(session, source) {
      await showShell(session);
      const found = {};
      const look = async (where) => {
        for (const [width, height] of [[1400, 900], [960, 700]]) {
          await session.cmd('POST', '/window/rect', { width, height });
          await sleep(500);
          const v = await violations(session, source);
          if (v.length) found[`${where} at ${width}×${height}`] = v;
        }
      };
      await look('Home');
      await openDeck(session);
      await createDeckWorkspace(session, 'fullStack', 3);
      await look('the deck');
      for (const page of ['Assistant', 'Create', 'Activity']) {
        await clickRail(session, page);
        await sleep(800);
        await look(page);
      }
      await openSettings(session, 'Manage provider keys');
      await look('Settings');
      assertEqual(found, {}, 'serious or critical violations');
}
