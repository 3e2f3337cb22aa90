// The deck the benches measure: a workspace of the "V3 Full Stack" layout made from the sidebar,
// the way a user of the product build makes one, with its three panes up and both shells at a
// prompt. The Main Agent is not signed in, so it shows its sign-in note and runs nothing; the dev
// server is a shell (npm run dev starting sh); the git shell is a shell.
import fs from 'node:fs';
import path from 'node:path';

import { clickText, setValue } from './pages.mjs';

// Makes the project folder `proj` in the sandbox, creates the workspace on it and answers once the
// panes are up.
export async function openFullStackDeck(session, sandbox) {
  const dir = path.join(sandbox.root, 'proj');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'bench', version: '1.0.0', scripts: { dev: 'sh' } }));
  await session.waitFor(`const b = [...document.querySelectorAll('.eco-rail nav button')].find((e) => e.textContent.includes('Projects & agents'));
    if (b) b.click();
    return !!b;`, 15000);
  await session.waitFor('return !!document.querySelector(".workspace-sidebar select")', 10000);
  await setValue(session, '.workspace-sidebar select', 'fullStack');
  const newSection = `[...document.querySelectorAll('.workspace-sidebar .sidebar__section')].find((s) => s.querySelector('h3').textContent === 'New workspace')`;
  // The product has no scripted file dialog: the folder is typed into the root path field.
  await session.exec(`const input = ${newSection}.querySelectorAll('input')[1];
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
    input.dispatchEvent(new Event('input', { bubbles: true }));`, dir);
  await session.waitFor(`return ${newSection}.querySelectorAll('input')[1].value === arguments[0]`, 5000, dir);
  await clickText(session, '.workspace-sidebar button', 'Create workspace');
  await session.waitFor(`return document.querySelectorAll('.xterm-pane').length === 3`, 15000);
  // Both shells are up once each shows a prompt.
  await session.waitFor(`return ['dev', 'git'].every((role) => {
      const p = document.querySelector('.xterm-pane[data-role="' + role + '"]');
      return p && /[$#]\\s*$/m.test([...p.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n').trimEnd());
    })`, 30000);
}
