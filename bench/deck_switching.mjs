// The two workspaces the switch benches go back and forth between, and one switch, for any page
// session with exec() and waitFor() (WebDriver's or the remote inspector's): the "V3 Full Stack"
// deck of the memory bench, whose two shells print 10,000 lines each time it is shown, and a
// "Deep Analysis" one on the same folder, both switched from the sidebar.
import { openFullStackDeck } from '../tests/e2e/deck-setup.mjs';
import { clickText, setValue } from '../tests/e2e/pages.mjs';

// The dev server's npm is a running program: a switch asks before it ends it, and the benches
// answer that it may.
const endPrograms = `const yes = [...document.querySelectorAll('dialog[open] button')].find((b) => / and end programs$/.test(b.textContent.trim()));
  if (yes) yes.click();`;
const answering = (condition) => `${endPrograms} return (function () { ${condition} })();`;

const workspaceButton = (name) => `[...document.querySelectorAll('.sidebar__workspace')].find((b) => b.querySelector('strong').textContent === ${JSON.stringify(name)})`;

// Opens both workspaces (`first` runs once the first deck is up); answers the way to show the one
// or the other.
export async function openTwoWorkspaces(session, sandbox, first = async () => {}) {
  await openFullStackDeck(session, sandbox);
  await first();
  const fullStack = await session.exec(`return document.querySelector('.sidebar__workspace[aria-current="true"] strong').textContent`);
  const fullPanes = await session.exec('return document.querySelectorAll(".xterm-pane").length');
  const newSection = `[...document.querySelectorAll('.workspace-sidebar .sidebar__section')].find((s) => s.querySelector('h3').textContent === 'New workspace')`;
  await setValue(session, '.workspace-sidebar select', 'analysis');
  await session.exec(`const inputs = ${newSection}.querySelectorAll('input');
    const set = (input, value) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value); input.dispatchEvent(new Event('input', { bubbles: true })); };
    set(inputs[0], 'Deep Analysis'); set(inputs[1], arguments[0]);`, `${sandbox.root}/proj`);
  await clickText(session, '.workspace-sidebar button', 'Create workspace');
  await session.waitFor(answering(`return document.querySelector('.sidebar__workspace[aria-current="true"] strong').textContent === 'Deep Analysis'`), 15000);
  await new Promise((r) => setTimeout(r, 1000));
  const analysisPanes = await session.exec('return document.querySelectorAll(".xterm-pane").length');
  const show = async (name, panes) => {
    await session.waitFor(`const b = ${workspaceButton(name)}; if (!b) return false; b.click(); return true;`, 10000);
    await session.waitFor(answering(`return ${workspaceButton(name)}.getAttribute('aria-current') === 'true' && document.querySelectorAll('.xterm-pane').length === ${panes}`), 20000);
  };
  // Switch i (from 1): odd ones show the Full Stack deck and fill both shells, even ones the other.
  return async (i) => {
    if (i % 2 === 1) {
      await show(fullStack, fullPanes);
      await fill(session);
    } else {
      await show('Deep Analysis', analysisPanes);
    }
  };
}

// Prints 10,000 lines in both shells of the Full Stack deck and waits until both show the last.
async function fill(session) {
  await session.waitFor(`const ids = [...document.querySelectorAll('.xterm-pane')].filter((p) => ['dev', 'git'].includes(p.dataset.role)).map((p) => p.dataset.paneId);
    if (ids.length !== 2) return false;
    window.__qdFillAsked = window.__qdFillAsked || new WeakMap();
    let done = 0;
    for (const id of ids) {
      const term = window.__qdPaneScreens.get(id);
      if (!term) return false;
      const b = term.buffer.active;
      const at = b.baseY + b.cursorY;
      const text = [...Array(Math.min(6, at + 1)).keys()].reverse().map((k) => b.getLine(at - k).translateToString(true)).join('\\n');
      if (/^10000$/m.test(text) && /qd-filled/.test(text)) { done++; continue; }
      // Keys sent before the pane listens are lost: asked again after a while.
      const asked = window.__qdFillAsked.get(term);
      if ((asked === undefined || Date.now() - asked > 5000) && /[$#]\\s*$/.test(text)) { window.__qdFillAsked.set(term, Date.now()); term.input('seq 1 10000; echo qd-filled\\r'); }
    }
    return done === 2;`, 120000);
}
