// The idle benches' shared steps: the same engine settings for the app and the browser, and the
// project deck opened on the three panes of the "V3 Full Stack" layout as a user opens it.
import fs from 'node:fs';
import path from 'node:path';

import { clickText, setValue } from '../tests/e2e/pages.mjs';

// The same settings for both: no composited layers, no blinking cursor, no overlay scroll bars.
export function sameSettings(env, home) {
  const gtk = path.join(home, '.config/gtk-3.0');
  fs.mkdirSync(gtk, { recursive: true });
  fs.writeFileSync(path.join(gtk, 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\ngtk-overlay-scrolling=false\n');
  env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
}

export async function openDeck(session, sandbox) {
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
  await session.waitFor(`return ['dev', 'git'].every((role) => {
      const p = document.querySelector('.xterm-pane[data-role="' + role + '"]');
      return p && /[$#]\\s*$/m.test([...p.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n').trimEnd());
    })`, 30000);
  // Nobody has clicked into a pane: the focus is where the page left it after creating the
  // workspace, as a user who opened the deck and walked away would leave it.
}

