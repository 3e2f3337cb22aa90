// The social console window runs its packed module script under the packed-file policy: the
// script's two start-up reads go through the real local publisher, and the page's console stays
// free of errors.
import { assert, launch, sleep, switchToPage } from '../harness.mjs';

export const tests = [
  {
    name: 'social console: the packed console script starts in the real console window with a clean page log',
    noSession: true,
    async run({ sandbox }) {
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'social-console=social/index.html';
      const app = await launch(sandbox);
      try {
        const { session, driver } = app;
        await switchToPage(session, '/social/index.html');
        // The start text appears only once the script ran and its info and state reads answered.
        await session.waitFor(
          'return document.getElementById("status")?.textContent === "Native publishing requires the Windows build. Use Ostrel with Brisane on this system."', 15000);
        const scripts = await session.exec(
          'return [...document.scripts].map((s) => new URL(s.src, location.href).pathname)');
        assert(JSON.stringify(scripts) === '["/social/console.js"]', `the page's scripts: ${JSON.stringify(scripts)}`);
        // The module the page loaded read its console info through the real publisher.
        const started = await session.execAsync(
          `const done = arguments[0];
           import('/social/console.js').then((m) => done(JSON.stringify({ info: m.bridge.info, hosts: Object.keys(m.HOSTS).length })),
             (e) => done(String(e)));`);
        assert(started === JSON.stringify({
          info: { product: 'Quelmaris Drelvaunt', version: '2.2.2', supported: false, adapterVersion: '0.2.25', platform: 'linux' },
          hosts: 11,
        }), `the started module: ${started}`);
        await sleep(500);
        const errors = driver.output.split('\n').filter((l) => /CONSOLE/.test(l) && /ERROR|Refused|console\.js/i.test(l));
        assert(errors.length === 0, `page log:\n${errors.join('\n')}`);
        // The page log reaches the driver's output at all: an error written now shows there.
        await session.exec('console.error("social console log probe")');
        const end = Date.now() + 5000;
        while (!driver.output.includes('social console log probe') && Date.now() < end) await sleep(100);
        const probe = driver.output.split('\n').filter((l) => l.includes('social console log probe'));
        assert(probe.length > 0 && /CONSOLE/.test(probe[0]) && /ERROR/i.test(probe[0]), `the probe in the log: ${probe[0]}`);
      } finally {
        await app.close();
      }
    },
  },
];
