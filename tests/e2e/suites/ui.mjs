// The front end's look in the real window: the Settings dialog's lines between blocks, the tools
// tab shown for an unknown stored one, the Projects & agents deck and the logo, at two widths,
// with screenshots from the X server for a person to look at.
import path from 'node:path';

import { assertEqual, launch, sleep } from '../harness.mjs';
import { clickRail, openSettings, saveScreenshot, writeProject } from '../pages.mjs';

const LOGO = '/assets/quelmaris-logo-2026-DByRuRkw.png';

const clickButton = async (session, scope, label) =>
  session.click(await session.findXPath(`${scope}//button[contains(normalize-space(.),'${label}')]`));

// For each block shown in the dialog's body: its heading and the width of the line above it,
// after the section navigation's own line and the body's top edge.
const dialogLines = `const d = document.querySelector('dialog.settings-dialog[open]');
  if (!d) return null;
  const px = (el, side) => getComputedStyle(el)['border' + side + 'Width'];
  const shown = [...d.querySelectorAll('.modal__body .settings-section')].filter((s) => s.getClientRects().length > 0);
  return {
    navigation: px(d.querySelector('.settings-navigation'), 'Bottom'),
    body: px(d.querySelector('.modal__body'), 'Top'),
    blocks: shown.map((s) => [s.querySelector('h3').textContent, getComputedStyle(s).borderTopStyle === 'none' ? '0px' : px(s, 'Top')]),
  };`;

export const tests = [
  {
    name: 'ui: one line above each Settings block, the tools tab in use, the Projects & agents deck',
    noSession: true,
    async run({ sandbox }) {
      // A tab id that no build knows, as an older or newer release may leave behind.
      writeProject(sandbox, path.join(sandbox.home, 'look-site'),
        { id: '4a1c2e7b-9d3f-4b6a-8e21-5c7d9f0a1b2c', preset: null, settings: { toolsTab: 'campaign-studio' } });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
        // The logo loads from its fixed address in the packed files.
        const logo = await session.waitFor(`const i = document.querySelector('.eco-brand img');
          return i && i.complete && i.naturalWidth > 0 ? { src: new URL(i.src).pathname, width: i.naturalWidth } : null;`);
        assertEqual(logo, { src: LOGO, width: 512 }, 'rail logo');

        for (const width of [1400, 960]) {
          await session.cmd('POST', '/window/rect', { width, height: 900 });
          await sleep(400);
          assertEqual(await session.exec('return window.innerWidth'), width, 'window width');

          await openSettings(session, 'Configure agents');
          const select = await session.exec(`const l = [...document.querySelectorAll('dialog.settings-dialog label')].find((x) => /Default tools tab/.test(x.textContent));
            const s = l.querySelector('select');
            return { value: s.value, shown: s.selectedOptions[0] ? s.selectedOptions[0].textContent : null };`);
          assertEqual(select, { value: 'report', shown: 'Report' }, 'an unknown stored tab shows the Report tab in use');
          await saveScreenshot(session, `ui-tools-tab-unknown-${width}`);

          const expected = {
            'Agent account': [['Tarsk agent account', '0px']],
            'Provider keys': [['Text model provider (BYOK)', '0px'], ['Media providers — your accounts and keys', '1px']],
            'Agent preferences': [['Agent workspace preferences', '0px'], ['Active workspace — look-site', '1px']],
            Updates: [['Drelvaunt updates', '0px'], ['Agent runtime updates', '1px']],
            Advanced: [['Service connectivity', '0px'], ['Service configuration', '1px'], ['Diagnostics & support', '1px'],
              ['V4 runtime on this computer', '1px']],
          };
          for (const [label, blocks] of Object.entries(expected)) {
            await clickButton(session, "//nav[@aria-label='Settings sections']", label);
            await sleep(100);
            assertEqual(await session.exec(dialogLines), { navigation: '1px', body: '0px', blocks }, `lines in ${label} at ${width}`);
            if (label === 'Updates' || label === 'Advanced') await saveScreenshot(session, `ui-settings-${label.toLowerCase()}-${width}`);
          }
          await session.click(await session.find('[aria-label="Close settings"]'));
          await session.waitFor(`return !document.querySelector('dialog.settings-dialog[open]')`);

          // Projects & agents holds the project deck: its sidebar shows, the deck fills the stage
          // and nothing runs out of it sideways.
          await clickRail(session, 'Projects & agents');
          await session.waitFor(`return !document.querySelector('.eco-agent-stage').hidden`);
          const deck = await session.waitFor(`const m = document.querySelector('.eco-agent-stage');
            const w = m.querySelector('.workspace-shell');
            if (!w) return null;
            const r = w.getBoundingClientRect(), b = m.getBoundingClientRect();
            return { sidebar: !!w.querySelector('.workspace-sidebar'), fills: r.height >= b.height - 1 && r.height > 200,
              inside: m.scrollWidth <= m.clientWidth && r.right <= b.right + 1 };`);
          assertEqual(deck, { sidebar: true, fills: true, inside: true }, `Projects & agents deck at ${width}`);
          assertEqual(await session.exec('return document.activeElement.classList.contains("eco-agent-stage")'), true, 'stage focused');
          await saveScreenshot(session, `ui-projects-agents-${width}`);
          await clickRail(session, 'Home');
        }
      } finally {
        await app.close();
      }
    },
  },
];
