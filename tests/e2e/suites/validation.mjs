// Validation of a project through the real bridge: the sandboxed run installs the project's
// packed dependency (a command under node_modules/.bin) in a run folder of the runtime area,
// runs lint and build there, answers both blocks, and leaves neither the project changed nor a
// run folder behind.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, assertEqual, launch } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', '..', 'native', 'workspace', 'validation_fixture');

function listing(root) {
  return fs
    .readdirSync(root, { recursive: true, withFileTypes: true })
    .map((e) => path.relative(root, path.join(e.parentPath ?? e.path, e.name)))
    .sort();
}

export const tests = [
  {
    name: 'validation: the sandboxed run of a project with a packed dependency passes and leaves nothing behind',
    noSession: true,
    async run({ sandbox }) {
      const project = path.join(sandbox.home, 'projects', 'fixture');
      fs.cpSync(fixture, project, { recursive: true });
      const before = listing(project);
      // CI keeps npm from asking its registry for a newer npm: the test stays on this machine.
      sandbox.env.CI = '1';
      const app = await launch(sandbox);
      try {
        const r = await app.session.invoke('run_workspace_stabilize_sandbox_cmd', { rootPath: `  ${project}\n` });
        assert(r.ok, `the command failed: ${JSON.stringify(r)}`);
        assertEqual(Object.keys(r.value).join(','), 'success,output', 'result keys');
        assert(r.value.success === true, `not successful:\n${r.value.output}`);
        const out = r.value.output;
        assert(out.startsWith('[isolated project] $ npm run lint\n'), `first block:\n${out}`);
        const build = out.indexOf('\n\n[isolated project] $ npm run build\n');
        assert(build > out.indexOf('lint ran'), `lint before build:\n${out}`);
        assert(out.indexOf('greetings from qd-greet', build) > 0, `the build ran the packed command:\n${out}`);
        const runs = path.join(sandbox.home, '.cache/Quelmaris/Drelvaunt/runtime/runs');
        const left = fs.existsSync(runs) ? fs.readdirSync(runs) : [];
        assertEqual(left.join(','), '', 'run folders left behind');
        assertEqual(listing(project).join('\n'), before.join('\n'), 'project listing');
      } finally {
        await app.close();
      }
    },
  },
];
