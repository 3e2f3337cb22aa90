// What the page does while nobody touches it, in the real web view: no work handed on through the
// engine's message ports (which wake the network process), no animation left running where
// nothing moves.
import { assert, assertEqual, sleep } from '../harness.mjs';
import { clickRail, showShell } from '../pages.mjs';

// Counts the messages posted on any message port from now on.
const countPortMessages = `window.__qdPortMessages = 0;
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (...args) { window.__qdPortMessages++; return post.apply(this, args); };`;

export const tests = [
  {
    name: 'idle: renders hand their work on without a message port',
    async run({ session }) {
      await showShell(session);
      await session.exec(countPortMessages);
      // Two page changes and the activity refresh each render the shell.
      await clickRail(session, 'Activity');
      await session.waitFor(`return !!document.querySelector('.eco-page') && /Activity/.test(document.querySelector('.eco-page').textContent)`);
      await session.exec(`window.dispatchEvent(new CustomEvent('drelvaunt:media-updated'))`);
      await clickRail(session, 'Home');
      await session.waitFor(`return !!document.querySelector('.eco-hero')`);
      await sleep(500);
      assertEqual(await session.exec('return window.__qdPortMessages'), 0, 'messages posted on a message port');
      assert(await session.exec(`return typeof window.setImmediate === 'function'`), 'the page has setImmediate');
    },
  },
];
