// The tools panel's ORVIK tab in the real window: a hand-written plan approved and applied to a
// temporary project without a package.json, so its validation run fails and the transaction puts
// the file back; the same plan without the validation step keeps the change. Each application
// leaves its receipt in runs.json. Screenshots from the X server at 1400 and 960 px.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, sleep, startRemoteFake, withRemoteSetup } from '../harness.mjs';

const original = 'export const a = 1;\n';
const importStep = {
  sequence: 1,
  engine: 'AST_TRANSFORMER',
  command: 'EXECUTE_AST_MUTATION',
  payload: { file_path: 'src/a.ts', operation: 'ADD_IMPORT', code_payload: 'import { b } from "./b";' },
};
const checkStep = { sequence: 2, engine: 'STABILIZATION', command: 'RUN_STABILIZATION_CHECK', payload: {} };
const plan = (steps) => JSON.stringify({ workspace_type: 'BROWNFIELD', analysis: { target_files: ['src/a.ts'] }, instructions: steps }, null, 2);

function writeProject(sandbox) {
  const project = path.join(sandbox.root, 'orvik-project');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.writeFileSync(path.join(project, 'src/a.ts'), original);
  fs.mkdirSync(sandbox.dataDir, { recursive: true });
  const ws = {
    id: '0b7e6a52-3c1d-4f8e-9a20-5d4c3b2a1f09',
    name: 'orvik-project',
    rootPath: project,
    preset: 'agentSolo',
    layout: { direction: 'horizontal', panes: [{ id: 'p1', role: 'shell', title: 'Shell', cwd: project, isMain: false, sizeWeight: 1 }] },
    quelmaris: { debugMode: false, autoApprove: false, autoSave: true },
    updatedAt: '0',
  };
  fs.writeFileSync(path.join(sandbox.dataDir, 'workspaces.json'), JSON.stringify([ws], null, 2));
  fs.writeFileSync(path.join(sandbox.dataDir, 'settings.json'), JSON.stringify({
    theme: 'quelmaris-dark', showReportPanel: true, lastWorkspaceId: ws.id, toolsTab: 'orvik',
    comfortPromptEnabled: true, orvikAutoRoute: true,
  }));
  return project;
}

async function saveScreenshot(session, name) {
  // The report is what the shot is for; the panel scrolls inside the tools column.
  await session.exec(`document.querySelector('.orvik-panel .tool-view__log')?.scrollIntoView({ block: 'end' })`);
  await sleep(300);
  const dir = path.join(path.dirname(appBinary), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Quelmaris Drelvaunt$'], { encoding: 'utf8' });
  const win = found.stdout.trim().split('\n')[0];
  assert(win, 'main window on screen');
  assertEqual(spawnSync('import', ['-window', win, path.join(dir, `${name}.png`)]).status, 0, `screenshot ${name}`);
}

async function clickText(session, selector, text) {
  const ok = await session.exec(
    `const [sel, text] = arguments;
     const el = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text && !e.disabled);
     if (!el) return false;
     el.click();
     return true;`,
    selector,
    text,
  );
  assert(ok, `a clickable ${selector} reading "${text}"`);
}

// Sets a React-controlled text area the way typing would.
function setText(session, selector, value) {
  return session.exec(
    `const el = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    selector,
    value,
  );
}

const receipts = (sandbox) => {
  const file = path.join(sandbox.dataDir, 'activity', 'runs.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
};

async function applyPlan(session, text) {
  await setText(session, '.orvik-panel__plan', text);
  await session.click(await session.find('.orvik-panel .tool-view__check input'));
  await session.waitFor(`return !document.querySelectorAll('.orvik-panel .tool-view__btn')[1].disabled`, 5000);
  await clickText(session, '.orvik-panel button', '2. Apply approved plan');
  return session.waitFor(
    `const b = document.querySelectorAll('.orvik-panel .tool-view__btn')[1];
     const log = document.querySelector('.orvik-panel .tool-view__log');
     const error = document.querySelector('.orvik-panel .tool-view__error');
     return b.textContent !== 'Applying…' && (log || error) ? { log: log ? log.textContent : null, error: error ? error.textContent : null } : null;`,
    180000,
  );
}

// No element of the panel may stick out sideways or clip a button label.
async function checkLayout(session) {
  const problems = await session.exec(`const panel = document.querySelector('.orvik-panel');
    const box = panel.getBoundingClientRect();
    const out = [];
    for (const el of panel.querySelectorAll('button, textarea, pre, label')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (r.right > box.right + 1) out.push('outside: ' + (el.textContent || el.className).slice(0, 40));
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) out.push('clipped: ' + el.textContent);
    }
    return out;`);
  assertEqual(problems, [], 'ORVIK panel layout');
}

export const tests = [
  {
    name: 'codeplan panel: an approved plan is applied, rolled back after a failed check, and kept without it',
    noSession: true,
    async run({ sandbox }) {
      const project = writeProject(sandbox);
      const app = await launch(sandbox);
      const { session } = app;
      try {
        await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
        await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
        await session.click(await session.findXPath("//nav//button[contains(normalize-space(.),'Projects & agents')]"));
        await session.waitFor(`return !!document.querySelector('.orvik-panel')`, 15000);

        const failed = await applyPlan(session, plan([importStep, checkStep]));
        assertEqual(failed.error, null, 'no error line');
        assert(failed.log.endsWith('Transaction rolled back 1 changed file(s).'), `log: ${failed.log}`);
        assertEqual(fs.readFileSync(path.join(project, 'src/a.ts'), 'utf8'), original, 'the file is back as it was');
        let runs = receipts(sandbox);
        assertEqual(runs.map((r) => [r.title, r.status, r.workspace]), [['Approved code plan: ', 'failed', project]], 'a failed receipt');
        assert(runs[0].summary.includes('STABILIZATION — FAIL'), `receipt summary: ${runs[0].summary}`);
        assertEqual(await session.exec(`return document.querySelector('.orvik-panel .tool-view__check input').checked`), false, 'approval revoked');
        await checkLayout(session);
        await saveScreenshot(session, 'orvik-report-1400');

        const kept = await applyPlan(session, plan([importStep]));
        assertEqual(kept.error, null, 'no error line');
        assert(kept.log.startsWith('[1] EXECUTION — OK'), `log: ${kept.log}`);
        assert(fs.readFileSync(path.join(project, 'src/a.ts'), 'utf8').includes('import { b } from "./b";'), 'the import is kept');
        runs = receipts(sandbox);
        assertEqual(runs.map((r) => r.status).sort(), ['complete', 'failed'], 'a complete receipt beside the failed one');

        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await checkLayout(session);
        await saveScreenshot(session, 'orvik-report-960');
        await clickText(session, '.services-panel button', 'Expand tools');
        await checkLayout(session);
        await saveScreenshot(session, 'orvik-report-960-expanded');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'codeplan panel: a template match rendered in its tab, and Fenmoor signed out',
    noSession: true,
    async run({ sandbox }) {
      writeProject(sandbox);
      const reply = {
        template: { name: 'Neon Studio', category: 'landing-pages' },
        confidence: 0.91,
        summary: 'A dark landing page with a **hero video** and a long list of sections that wraps inside the panel.',
        result: { result: { sections: Array.from({ length: 40 }, (_, i) => `section-${i}`) } },
      };
      const tarsk = await startRemoteFake({
        host: 'tarsk.quelmaris.example',
        handler: (req, res) => {
          res.writeHead(req.url.endsWith('/match') ? 200 : 503, { 'content-type': 'application/json' });
          res.end(req.url.endsWith('/match') ? JSON.stringify(reply) : '{}');
        },
      });
      try {
        await withRemoteSetup({ hosts: { [tarsk.host]: tarsk.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          const { session } = app;
          try {
            await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
            await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
            await session.click(await session.findXPath("//nav//button[contains(normalize-space(.),'Projects & agents')]"));
            await session.waitFor(`return !!document.querySelector('.services-panel select')`, 15000);
            await session.exec(`const s = document.querySelector('.services-panel select');
              Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'templates');
              s.dispatchEvent(new Event('change', { bubbles: true }));`);
            await session.waitFor(`return !!document.querySelector('.services-panel textarea')`, 5000);
            await setText(session, '.services-panel textarea', 'Gaming studio landing page with a hero video');
            await clickText(session, '.services-panel button', 'Match template');
            await session.waitFor(`return !!document.querySelector('.services-panel .tool-view__result strong')`, 30000);
            const text = await session.exec(`return document.querySelector('.services-panel .tool-view__result').textContent`);
            assert(text.startsWith('Template: Neon Studio'), `rendered result: ${text.slice(0, 80)}`);
            assertEqual(await session.exec(`return document.querySelector('.services-panel .tool-view__result strong').textContent`), 'hero video', 'Markdown rendered');
            assertEqual(tarsk.requests.filter((r) => r.url === '/api/template-service/match').length, 1, 'one match request');
            const overflow = await session.exec(`const r = document.querySelector('.services-panel .tool-view__result');
              return r.scrollWidth > r.clientWidth + 1 && getComputedStyle(r).overflowX === 'visible';`);
            assertEqual(overflow, false, 'a long result scrolls inside its block');
            const showResult = () => session.exec(`document.querySelector('.services-panel .tool-view__result').scrollIntoView({ block: 'start' })`);
            await showResult();
            await saveScreenshot(session, 'templates-result-1400');
            await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
            await clickText(session, '.services-panel button', 'Expand tools');
            await showResult();
            await saveScreenshot(session, 'templates-result-960-expanded');

            await session.exec(`const s = document.querySelector('.services-panel select');
              Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'fenmoor');
              s.dispatchEvent(new Event('change', { bubbles: true }));`);
            await session.waitFor(`return !!document.querySelector('.fenmoor-panel')`, 5000);
            await clickText(session, '.fenmoor-panel button', 'Workspace status');
            assertEqual(await session.exec(`return document.querySelector('.fenmoor-panel__output').textContent`),
              'A valid Quelmaris login is required for Fenmoor repository operations.', 'signed out');
            await session.exec(`document.querySelector('.fenmoor-panel__output').scrollIntoView({ block: 'end' })`);
            await saveScreenshot(session, 'fenmoor-output-960-expanded');
          } finally {
            await app.close();
          }
        });
      } finally {
        await tarsk.close();
      }
    },
  },
];
