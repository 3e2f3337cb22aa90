// What a user can act on: a refused text-provider save that says what is missing and the
// Assistant naming the missing setting, the social console on a system that cannot publish,
// and a Settings dialog that keeps its place while the user moves between its sections. Each
// case leaves screenshots at 1400×900 and 960×700 for a person to look at.
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, sleep, switchToPage } from '../harness.mjs';
import { clickRail, openSettings, saveScreenshot, showShell, writeProject } from '../pages.mjs';

const SIZES = [[1400, 900], [960, 700]];
const card = 'dialog.settings-dialog[open] .modal__body';

const clickButton = async (session, label, scope = '') =>
  session.click(await session.findXPath(`${scope}//button[normalize-space(.)='${label}']`));

async function typeInto(session, label, text, scope) {
  await session.exec(`const l = [...document.querySelectorAll(${JSON.stringify(`${scope} label`)})]
    .find((x) => x.textContent.trim().startsWith(arguments[0]));
    l.control.focus();`, label);
  const el = await session.cmd('GET', '/element/active');
  await session.sendKeys(Object.values(el)[0], text);
}

function chooseRoute(session, value) {
  return session.exec(`const l = [...document.querySelectorAll('main label')].find((x) => x.textContent.trim() === 'Run with');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(l.control, arguments[0]);
    l.control.dispatchEvent(new Event('change', { bubbles: true }));
    return l.control.value;`, value);
}

// The text-provider block's own result line (other blocks of the dialog have theirs).
const cardStatus = `const h = [...document.querySelectorAll('${card} h3')].find((x) => x.textContent === 'Text model provider (BYOK)');
  const s = h && h.closest('section').querySelector('[role=status]'); return s ? s.textContent : null;`;

async function sized(session, [width, height]) {
  await session.cmd('POST', '/window/rect', { width, height });
  await sleep(400);
}

// The page of the window the session is on, as WebDriver renders it (no dialog is open there).
async function shootPage(session, name) {
  const dir = path.join(path.dirname(appBinary), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const png = await session.cmd('GET', '/screenshot');
  assert(typeof png === 'string' && png.length > 0, `screenshot ${name}`);
  fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(png, 'base64'));
}

// Where the dialog and its section tabs are, section by section.
const dialogPlaces = `const d = document.querySelector('dialog.settings-dialog[open]');
  const r = d.getBoundingClientRect(), n = d.querySelector('.settings-navigation').getBoundingClientRect();
  return { top: Math.round(r.top), height: Math.round(r.height), tabs: Math.round(n.top) };`;

export const tests = [
  {
    name: 'messages-ui: a text-provider save without a model is refused and the Assistant names what is missing',
    noSession: true,
    async run({ sandbox }) {
      writeProject(sandbox, path.join(sandbox.home, 'msg-site'), { id: '5d0c1f2e-8a3b-4c7d-9e10-2b3c4d5e6f70' });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await showShell(session);
        await openSettings(session, 'Manage provider keys');
        await session.waitFor(`return [...document.querySelectorAll('${card} label')].some((l) => l.textContent === 'API Key (not set)')`, 15000);
        await typeInto(session, 'API Key', 'sk-msg-' + Math.random().toString(36).slice(2), card);
        await typeInto(session, 'Base URL', 'https://llm.provider.example/v1', card);
        // The model field is left on its placeholder.
        assertEqual(await session.exec(`return [...document.querySelectorAll('${card} label')].find((l) => l.textContent === 'Model').control.value`),
          '', 'the model field is empty');
        await clickButton(session, 'Save BYOK settings', '//dialog[@open]');
        const refused = await session.waitFor(`const t = (${`() => { ${cardStatus} }`})(); return t && t !== 'Saving…' ? t : null;`, 15000);
        assertEqual(refused, 'Failed to save: Enter the model name your provider should use, for example gpt-4o-mini.', 'the save without a model');
        for (const size of SIZES) {
          await sized(session, size);
          await saveScreenshot(session, `messages-byok-refused-${size[0]}`);
        }
        await session.click(await session.find('[aria-label="Close settings"]'));
        await session.waitFor(`return !document.querySelector('dialog.settings-dialog[open]')`);

        // Nothing was stored, so the Assistant's own-key route says which settings it still needs.
        await sized(session, SIZES[0]);
        await clickRail(session, 'Assistant');
        await session.waitFor(`return !!document.querySelector('main.assistant-page')`);
        let route = '';
        for (const end = Date.now() + 10000; Date.now() < end && route !== 'byok'; await sleep(200)) route = await chooseRoute(session, 'byok');
        assertEqual(route, 'byok', 'the byok route');
        const missing = await session.waitFor(`const p = document.querySelector('main .assistant-connect .assistant-missing'); return p ? p.textContent : null;`, 15000);
        assertEqual(missing, 'Not set yet in Settings → Provider keys: the API key, base URL and model.', 'what the Assistant says is missing');
        for (const size of SIZES) {
          await sized(session, size);
          await saveScreenshot(session, `messages-assistant-missing-${size[0]}`);
        }

        // With the model typed, the same save goes through and the route is ready.
        await sized(session, SIZES[0]);
        await clickButton(session, 'Set up provider key', '//main');
        await session.waitFor(`return !!document.querySelector('${card}')`);
        await session.waitFor(`return [...document.querySelectorAll('${card} label')].some((l) => l.textContent === 'API Key (not set)')`, 15000);
        await typeInto(session, 'API Key', 'sk-msg-' + Math.random().toString(36).slice(2), card);
        await typeInto(session, 'Base URL', 'https://llm.provider.example/v1', card);
        await typeInto(session, 'Model', 'm-msg', card);
        await clickButton(session, 'Save BYOK settings', '//dialog[@open]');
        assertEqual(await session.waitFor(`const t = (${`() => { ${cardStatus} }`})(); return t && t !== 'Saving…' ? t : null;`, 15000),
          'BYOK settings saved.', 'the save with a model');
        await session.click(await session.find('[aria-label="Close settings"]'));
        await session.waitFor(`return !document.querySelector('main .assistant-connect')`, 15000);
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'messages-ui: the social console says first that publishing is not available and disables what this system refuses',
    noSession: true,
    async run({ sandbox }) {
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await switchToPage(session, '/social/index.html');
        await session.waitFor(`return !!document.getElementById('status')?.textContent`, 15000);
        for (const [width, height] of SIZES) {
          await session.cmd('POST', '/window/rect', { width, height });
          await sleep(400);
          await shootPage(session, `messages-social-console-${width}`);
          const page = await session.exec(`const top = (el) => el ? el.getBoundingClientRect().top : null;
            const note = document.getElementById('platform-note');
            const intro = [...document.querySelectorAll('main > p')].find((p) => p.textContent.startsWith('Plan, brand and schedule'));
            const beside = (id) => {
              const b = document.getElementById(id);
              const reason = document.getElementById(b.getAttribute('aria-describedby') || '');
              if (!reason) return { disabled: b.disabled, reason: null };
              const br = b.getBoundingClientRect(), rr = reason.getBoundingClientRect();
              return { disabled: b.disabled, reason: reason.textContent, sameRow: rr.top < br.bottom && rr.bottom > br.top && rr.left >= br.right };
            };
            return {
              note: note && !note.hidden ? note.textContent : null,
              noteFirst: note ? top(note) < top(intro) : false,
              pair: beside('pair'),
              connect: beside('connect'),
              run: document.getElementById('run').disabled,
            };`);
          assertEqual(page, {
            note: 'Native publishing requires the Windows build. Use Ostrel with Brisane on this system.',
            noteFirst: true,
            pair: { disabled: true, reason: 'Pairing runs in the Windows build.', sameRow: true },
            connect: { disabled: true, reason: 'Connecting accounts runs in the Windows build.', sameRow: true },
            run: true,
          }, `the console on this system at ${width}`);
        }
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'messages-ui: the Settings dialog keeps one place and height across its sections',
    noSession: true,
    async run({ sandbox }) {
      writeProject(sandbox, path.join(sandbox.home, 'msg-settings'), { id: '6e1d2a3b-9c4d-4e8f-a011-3c4d5e6f7a81' });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await showShell(session);
        for (const size of SIZES) {
          await sized(session, size);
          await openSettings(session, 'Configure agents');
          const seen = {};
          for (const label of ['Agent account', 'Provider keys', 'Agent preferences', 'Updates', 'Advanced']) {
            await clickButton(session, label, "//nav[@aria-label='Settings sections']");
            await sleep(300);
            seen[label] = await session.exec(dialogPlaces);
          }
          const first = seen['Agent account'];
          assert(first.height <= size[1] - 16, `the dialog fits the window at ${size}: ${JSON.stringify(first)}`);
          assertEqual(seen, Object.fromEntries(Object.keys(seen).map((k) => [k, first])), `one place and height at ${size}`);
          await saveScreenshot(session, `messages-settings-advanced-${size[0]}`);
          await clickButton(session, 'Agent account', "//nav[@aria-label='Settings sections']");
          await sleep(300);
          await saveScreenshot(session, `messages-settings-account-${size[0]}`);
          await session.click(await session.find('[aria-label="Close settings"]'));
          await session.waitFor(`return !document.querySelector('dialog.settings-dialog[open]')`);
        }
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'messages-ui: the CLI banner links out and to the installer; greyed actions and empty panels say why; Home, Activity and the rail',
    long: true,
    noSession: true,
    async run({ sandbox }) {
      // The desktop opener is a recording stand-in first on PATH.
      const bin = path.join(sandbox.root, 'bin');
      fs.mkdirSync(bin, { recursive: true });
      const opened = path.join(sandbox.root, 'opened.txt');
      fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
      sandbox.env.PATH = `${bin}:${process.env.PATH}`;
      writeProject(sandbox, path.join(sandbox.home, 'msg-deck'), { id: '7f2e3b4c-0d5e-4f9a-b122-4d5e6f7a8b92' });
      const app = await launch(sandbox);
      try {
        const { session } = app;
        await showShell(session);
        // The primary actions' colours, gathered on each page this case visits.
        const primaries = new Map();
        const gather = async () => {
          const seen = await session.exec(`return [...document.querySelectorAll('.eco-primary, .settings-btn--primary, .sidebar__primary, .tool-view__btn--primary, .comfort-prompt__send')]
            .filter((b) => b.getClientRects().length > 0).map((b) => [b.className, getComputedStyle(b).backgroundColor]);`);
          for (const [cls, colour] of seen) primaries.set(cls, colour);
        };
        for (const size of SIZES) {
          await sized(session, size);
          await clickRail(session, 'Home');
          await sleep(300);
          await saveScreenshot(session, `messages-home-${size[0]}`);
        }
        await gather();
        assertEqual(await session.exec(`const o = document.querySelector('.eco-orbit'); return o ? o.hasAttribute('aria-label') : null;`), false,
          'the orbit picture has no label without a role');
        assertEqual(await session.exec(`const w = document.querySelector('.eco-worker'); const s = w.querySelector('span');
          return [w.title, getComputedStyle(s).display !== 'none' && s.getBoundingClientRect().width > 0];`),
          ['Campaign worker paused', true], 'the rail keeps the worker text at 960');

        await sized(session, SIZES[0]);
        await clickRail(session, 'Projects & agents');
        await session.waitFor(`return !!document.querySelector('.sidebar__primary')`, 15000);
        await gather();
        // The start-up loads what it imports and preloads nothing it leaves unused.
        assertEqual(app.driver.output.split('\n').filter((l) => /preloaded using link preload but not used/.test(l)), [],
          'unused-preload warnings of the start');
        const link = await session.waitFor(`const a = document.querySelector('.auth-gate a'); return a ? a.getAttribute('href') : null;`, 15000);
        assert(/^https:\/\//.test(link), `the download address is a link: ${link}`);
        for (const size of SIZES) {
          await sized(session, size);
          await saveScreenshot(session, `messages-deck-cli-${size[0]}`);
        }
        await session.click(await session.find('.auth-gate a'));
        for (const end = Date.now() + 5000; Date.now() < end && !fs.existsSync(opened); ) await sleep(100);
        assertEqual(fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : null, `${link}\n`, 'the address went to the desktop opener');
        assertEqual(await session.exec('return location.pathname'), '/index.html', 'the window stays on the app');
        // A window this short folds the notice to one line (the deck's rows give way to the panes);
        // the installer is one unfold away, as the user reaches it.
        const fold = 'button[aria-label="Sign-in details"]';
        if ((await session.exec(`return document.querySelector(arguments[0]).getAttribute('aria-expanded')`, fold)) === 'false') {
          await session.click(await session.find(fold));
        }
        await clickButton(session, 'Install the CLI in Settings', "//section[@aria-label='Agent sign-in']");
        await session.waitFor(`return !!document.querySelector('dialog.settings-dialog[open]')`);
        await sleep(400);
        const installer = await session.exec(`const h = document.getElementById('agent-runtime-title');
          const b = document.querySelector('dialog.settings-dialog[open] .modal__body').getBoundingClientRect();
          const r = h.getBoundingClientRect();
          return { section: document.querySelector('.settings-navigation [aria-current=page]').textContent, inView: r.top >= b.top - 1 && r.bottom <= b.bottom };`);
        assertEqual(installer, { section: 'Updates', inView: true }, 'the installer block in view');
        await gather();
        await saveScreenshot(session, `messages-deck-installer-${SIZES[1][0]}`);
        await session.click(await session.find('[aria-label="Close settings"]'));
        await session.waitFor(`return !document.querySelector('dialog.settings-dialog[open]')`);

        // The tools panel: the empty Report tab, and the service tabs' greyed actions.
        const tool = (id) => session.exec(`const s = document.querySelector('select[aria-label="Project tool"]');
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[0]);
          s.dispatchEvent(new Event('change', { bubbles: true }));`, id);
        const said = `return [...document.querySelectorAll('.services-panel .tool-view__why, .services-panel .tool-view__empty')].map((p) => p.textContent);`;
        const expected = {
          report: ['No report yet. When the Main Agent finishes a run, its report appears here.'],
          skyrel: ['Describe the analysis above to run Sky-Rel.', 'Results of Sky-Rel and template matches appear here.'],
          templates: ['Describe the site above to match a template.', 'Results of Sky-Rel and template matches appear here.'],
        };
        for (const [id, texts] of Object.entries(expected)) {
          await tool(id);
          await sleep(300);
          assertEqual(await session.exec(said), texts, `what the ${id} tab says`);
          await gather();
          for (const size of SIZES) {
            await sized(session, size);
            await saveScreenshot(session, `messages-tools-${id}-${size[0]}`);
          }
          await sized(session, SIZES[0]);
        }

        await clickRail(session, 'Create');
        const why = await session.waitFor(`const b = [...document.querySelectorAll('main button')].find((x) => x.textContent.trim() === 'Generate with my provider');
          const p = b && document.getElementById(b.getAttribute('aria-describedby') || '');
          return p ? [b.disabled, p.textContent] : null;`, 15000);
        assertEqual(why, [true, 'Generate and Prepare with Main Agent need a media-provider connection: add one with Manage provider connections.'], 'why Generate is greyed');
        await gather();
        assert(primaries.size >= 4, `primary actions seen: ${JSON.stringify([...primaries])}`);
        assertEqual(new Set(primaries.values()).size, 1, `one primary colour: ${JSON.stringify([...primaries])}`);
        for (const size of SIZES) {
          await sized(session, size);
          await session.exec(`document.getElementById(document.querySelector('main button.eco-primary[aria-describedby]').getAttribute('aria-describedby')).scrollIntoView({ block: 'center' })`);
          await saveScreenshot(session, `messages-create-${size[0]}`);
        }

        await sized(session, SIZES[0]);
        await clickRail(session, 'Activity');
        await session.waitFor(`return [...document.querySelectorAll('main p')].some((p) => p.textContent === 'No media jobs in this view. Start a generation on the Create page.')`, 15000);
        for (const size of SIZES) {
          await sized(session, size);
          await saveScreenshot(session, `messages-activity-${size[0]}`);
        }
      } finally {
        await app.close();
      }
    },
  },
];
