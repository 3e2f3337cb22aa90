// A start of an unchanged checkout skips the front end's build, so what scripts/ui-inputs counts
// must cover everything the build reads: a change to any of it gives another digest, while saving
// a file unchanged or setting an unrelated variable does not.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, repo } from '../harness.mjs';

function digest(root, env = {}) {
  const r = spawnSync(path.join(repo, 'scripts', 'ui-inputs'), [root], { encoding: 'utf8', env: { ...process.env, ...env } });
  assertEqual(r.status, 0, `ui-inputs: ${r.stderr}`);
  assert(/^[0-9a-f]{64}\n$/.test(r.stdout), `a digest, not ${JSON.stringify(r.stdout)}`);
  return r.stdout.trim();
}

export const tests = [
  {
    name: 'ui-build: the front end\'s input digest changes with every input the build reads and with nothing else',
    noSession: true,
    async run({ sandbox }) {
      const root = path.join(sandbox.root, 'checkout');
      const files = {
        'ui/src/main.tsx': 'export {};\n',
        'ui/social/console.ts': 'export {};\n',
        'ui/public/social/index.html': '<!doctype html>\n',
        'ui/index.html': '<!doctype html>\n',
        'ui/package.json': '{}\n',
        'ui/package-lock.json': '{}\n',
        'ui/tsconfig.json': '{}\n',
        'ui/vite.config.ts': 'export default {};\n',
        'ui/node_modules/.package-lock.json': '{}\n',
        'CMakeLists.txt': 'include(src/x/settings.cmake OPTIONAL)\n',
        'src/x/settings.cmake': 'set(QD_TARSK_ORIGIN "https://a.example" CACHE STRING "")\n',
        'src/native_social/host_bridge.cpp': '// bridge\n',
      };
      const write = (file, text) => {
        fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
        fs.writeFileSync(path.join(root, file), text);
      };
      for (const [file, text] of Object.entries(files)) write(file, text);
      const base = digest(root);
      assertEqual(digest(root), base, 'the same tree twice');

      // Saved unchanged (a new time stamp only), and variables the build does not read.
      const later = new Date(Date.now() + 60_000);
      for (const file of Object.keys(files)) fs.utimesSync(path.join(root, file), later, later);
      assertEqual(digest(root), base, 'time stamps only');
      assertEqual(digest(root, { QD_E2E_ONLY: 'x', QD_TEST_SOMETHING: '1' }), base, 'unrelated variables');

      for (const file of Object.keys(files)) {
        write(file, files[file] + ' ');
        assert(digest(root) !== base, `a change to ${file}`);
        write(file, files[file]);
        assertEqual(digest(root), base, `${file} back as it was`);
      }
      write('ui/src/deck/New.tsx', 'export {};\n');
      assert(digest(root) !== base, 'a new source file');
      fs.rmSync(path.join(root, 'ui/src/deck'), { recursive: true });
      fs.renameSync(path.join(root, 'ui/src/main.tsx'), path.join(root, 'ui/src/other.tsx'));
      assert(digest(root) !== base, 'a renamed source file');
      fs.renameSync(path.join(root, 'ui/src/other.tsx'), path.join(root, 'ui/src/main.tsx'));
      assertEqual(digest(root), base, 'the tree as it was');
      for (const name of ['QD_TARSK_ORIGIN', 'QD_RELEASE_HOST', 'QD_OPENAI_API_BASE']) {
        assert(digest(root, { [name]: 'https://b.example' }) !== base, `the build setting ${name} from the environment`);
      }
    },
  },
];
