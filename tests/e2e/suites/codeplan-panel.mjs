// The tools panel's ORVIK tab in the real window: a hand-written plan approved and applied to a
// temporary project without a package.json, so its validation run fails and the transaction puts
// the file back; the same plan without the validation step keeps the change. Each application
// leaves its receipt in runs.json. Screenshots from the X server at 1400 and 960 px.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, startRemoteFake, withRemoteSetup } from '../harness.mjs';
import { clickRail, clickText, saveScreenshot, setValue, showShell, writeProject } from '../pages.mjs';

const original = 'export const a = 1;\n';
const importStep = {
  sequence: 1,
  engine: 'AST_TRANSFORMER',
  command: 'EXECUTE_AST_MUTATION',
  payload: { file_path: 'src/a.ts', operation: 'ADD_IMPORT', code_payload: 'import { b } from "./b";' },
};
const checkStep = { sequence: 2, engine: 'STABILIZATION', command: 'RUN_STABILIZATION_CHECK', payload: {} };
const plan = (steps) => JSON.stringify({ workspace_type: 'BROWNFIELD', analysis: { target_files: ['src/a.ts'] }, instructions: steps }, null, 2);

const writeOrvikProject = (sandbox) =>
  writeProject(sandbox, path.join(sandbox.root, 'orvik-project'),
    { id: '0b7e6a52-3c1d-4f8e-9a20-5d4c3b2a1f09', files: { 'src/a.ts': original }, settings: { toolsTab: 'orvik' } });

// The report is what the shot is for; the panel scrolls inside the tools column.
async function shot(session, name) {
  await session.exec(`document.querySelector('.orvik-panel .tool-view__log')?.scrollIntoView({ block: 'end' })`);
  await saveScreenshot(session, name, { images: false });
}

const receipts = (sandbox) => {
  const file = path.join(sandbox.dataDir, 'activity', 'runs.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : [];
};

async function applyPlan(session, text) {
  await setValue(session, '.orvik-panel__plan', text);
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
      const project = writeOrvikProject(sandbox);
      const app = await launch(sandbox);
      const { session } = app;
      try {
        await showShell(session);
        await clickRail(session, 'Projects & agents');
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
        await shot(session, 'orvik-report-1400');

        const kept = await applyPlan(session, plan([importStep]));
        assertEqual(kept.error, null, 'no error line');
        assert(kept.log.startsWith('[1] EXECUTION — OK'), `log: ${kept.log}`);
        assert(fs.readFileSync(path.join(project, 'src/a.ts'), 'utf8').includes('import { b } from "./b";'), 'the import is kept');
        runs = receipts(sandbox);
        assertEqual(runs.map((r) => r.status).sort(), ['complete', 'failed'], 'a complete receipt beside the failed one');

        await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
        await checkLayout(session);
        await shot(session, 'orvik-report-960');
        await clickText(session, '.services-panel button', 'Expand tools');
        await checkLayout(session);
        await shot(session, 'orvik-report-960-expanded');
      } finally {
        await app.close();
      }
    },
  },
  {
    name: 'codeplan panel: a template match rendered in its tab, and Fenmoor signed out',
    noSession: true,
    async run({ sandbox }) {
      writeOrvikProject(sandbox);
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
            await showShell(session);
            await clickRail(session, 'Projects & agents');
            await session.waitFor(`return !!document.querySelector('.services-panel select')`, 15000);
            await setValue(session, '.services-panel select', 'templates');
            await session.waitFor(`return !!document.querySelector('.services-panel textarea')`, 5000);
            await setValue(session, '.services-panel textarea', 'Gaming studio landing page with a hero video');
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
            await shot(session, 'templates-result-1400');
            await session.cmd('POST', '/window/rect', { width: 960, height: 900 });
            await clickText(session, '.services-panel button', 'Expand tools');
            await showResult();
            await shot(session, 'templates-result-960-expanded');

            await setValue(session, '.services-panel select', 'fenmoor');
            await session.waitFor(`return !!document.querySelector('.fenmoor-panel')`, 5000);
            await clickText(session, '.fenmoor-panel button', 'Workspace status');
            assertEqual(await session.exec(`return document.querySelector('.fenmoor-panel__output').textContent`),
              'A valid Quelmaris login is required for Fenmoor repository operations.', 'signed out');
            await session.exec(`document.querySelector('.fenmoor-panel__output').scrollIntoView({ block: 'end' })`);
            await shot(session, 'fenmoor-output-960-expanded');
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
