// The program users run has none of the test hooks: their variables change nothing. The same
// check against the test build shows each hook working, so the check itself can fail.
import fs from 'node:fs';
import path from 'node:path';

import { appBinary, assert, assertEqual, launch, productBinary, sleep } from '../harness.mjs';

async function withHookVariables(sandbox, binary) {
  const answers = path.join(sandbox.root, 'answers.txt');
  fs.writeFileSync(answers, 'accept\n');
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = 'e2e-extra=index.html';
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS = answers;
  sandbox.env.QUELMARIS_DRELVAUNT_BENCH_BARE = '1';
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS = '1';
  const app = await launch(sandbox, undefined, undefined, binary);
  try {
    const { session } = app;
    const windows = await session.invoke('plugin:window|get_all_windows');
    assert(windows.ok, `get_all_windows: ${JSON.stringify(windows)}`);
    const bare = await session.exec('return !!window.webkit.messageHandlers.qdbare');
    const paneScreens = await session.exec('return window.__qdPaneScreens instanceof Map');
    // Not awaited: without the hook a person would have to answer it.
    await session.exec(`window.__QD__.invoke('plugin:dialog|message', { message: 'Answered by a file?', buttons: 'OkCancel' })
      .then((v) => { window.__answered = v; })`);
    await sleep(1500);
    return {
      windows: [...windows.value].sort(),
      bare,
      paneScreens,
      answersLeft: fs.readFileSync(answers, 'utf8'),
      answered: await session.exec('return window.__answered === undefined ? null : window.__answered'),
    };
  } finally {
    await app.close();
  }
}

const hookVariables = [
  'QUELMARIS_DRELVAUNT_TEST_WINDOWS',
  'QUELMARIS_DRELVAUNT_TEST_DIALOG_ANSWERS',
  'QUELMARIS_DRELVAUNT_BENCH_BARE',
  'QUELMARIS_DRELVAUNT_TEST_PANE_SCREENS',
];

export const tests = [
  {
    name: 'product: the program users run ignores the test hooks',
    noSession: true,
    async run({ sandbox }) {
      assert(fs.existsSync(productBinary), `the product build ${productBinary} exists`);
      // The hooks' code is compiled out, not merely switched off: not even their names are left.
      const bytes = { product: fs.readFileSync(productBinary), test: fs.readFileSync(appBinary) };
      for (const name of hookVariables) {
        assert(!bytes.product.includes(name), `${name} in the product build`);
        assert(bytes.test.includes(name), `${name} in the test build`);
      }
      const product = await withHookVariables(sandbox, productBinary);
      assertEqual(product, { windows: ['main'], bare: false, paneScreens: false, answersLeft: 'accept\n', answered: null }, 'product build');
      const test = await withHookVariables(sandbox, appBinary);
      assertEqual(test, { windows: ['e2e-extra', 'main'], bare: true, paneScreens: true, answersLeft: '', answered: true }, 'test build');
    },
  },
];
