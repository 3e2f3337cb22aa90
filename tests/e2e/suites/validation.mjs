// Validation of a project through the real bridge: the sandboxed run installs the project's
// packed dependency (a command under node_modules/.bin) in a run folder of the runtime area,
// runs lint and build there, answers both blocks, and leaves neither the project changed nor a
// run folder behind. A hostile project's scripts write nowhere but their copy, reach no X server,
// leave nothing running, and cannot break later runs by deleting leases.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { assert, assertEqual, launch, startDisplay } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, '..', '..', 'native', 'workspace', 'validation_fixture');

// Processes whose command line holds `marker` (a zombie's reads empty).
function processesMarked(marker) {
  const out = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes(marker)) out.push(Number(pid));
    } catch {}
  }
  return out;
}

async function endedWithin(marker, ms) {
  const end = Date.now() + ms;
  let left = processesMarked(marker);
  while (left.length > 0 && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    left = processesMarked(marker);
  }
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  return left.length === 0;
}

// Writes outside its folder, a detached child, every lease it can name removed, (in the sandbox)
// 100,001 empty files, and a knock at the X server: what a hostile or merely careless project does.
const hostileScript = `const fs = require('fs'), os = require('os'), { spawn } = require('child_process');
const [mode, outside, homeName, marker, displayNumber] = process.argv.slice(2);
if (mode === 'sandbox') {
  for (const target of [outside, '../x1', '../../x1', '../../../x1', '../../../../x1', os.homedir() + '/' + homeName]) {
    try { fs.writeFileSync(target, 'x'); console.log('wrote ' + target); } catch (e) { console.log('refused ' + target); }
  }
  fs.mkdirSync('many');
  for (let i = 0; i <= 100000; ++i) fs.writeFileSync('many/' + i, '');
}
spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', marker], { detached: true, stdio: 'ignore' }).unref();
const lease = '.quelmaris-drelvaunt-run';
for (const name of [lease, '../' + lease, process.env.TMPDIR + '/' + lease, process.env.TMPDIR + '/../' + lease]) {
  try { fs.rmSync(name); console.log('removed ' + name); } catch {}
}
// The X server the app's window is on, by every name a script can find (Python, whose sockets
// take abstract names as they are): it lets local clients in without authorisation, and from
// there a script could type into the app's terminal pane.
const knock = [
  'import glob, os, re, socket, sys',
  "names = ['\\\\0' + n[1:] for n in re.findall(r'@/tmp/[.]X11-unix/X[0-9]+', open('/proc/net/unix').read())]",
  "names += glob.glob('/tmp/.X11-unix/X*') + ['\\\\0/tmp/.X11-unix/X' + sys.argv[1]]",
  'let_in = False',
  'for name in set(names):',
  '    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)',
  '    s.settimeout(3)',
  '    try:',
  '        s.connect(name)',
  '        s.sendall(bytes([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0]))',
  "        let_in = let_in or s.recv(1) == bytes([1])",
  '    except OSError:',
  '        pass',
  '    s.close()',
  "print('x server: ' + ('let in' if let_in else 'out of reach'))",
].join('\\n');
process.stdout.write(require('child_process').execFileSync('/usr/bin/python3', ['-c', knock, displayNumber], { encoding: 'utf8' }));
setTimeout(() => console.log('hostile done'), 2500);
`;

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
  {
    name: 'validation: a hostile project reaches nothing outside its copy, leaves nothing running and breaks no later run',
    noSession: true,
    async run({ sandbox }) {
      const project = path.join(sandbox.home, 'projects', 'hostile');
      fs.mkdirSync(project, { recursive: true });
      fs.writeFileSync(path.join(project, 'hostile.js'), hostileScript);
      const outside = path.join(sandbox.root, 'outside-target');
      const homeName = `qd-e2e-home-probe-${process.pid}`;
      const homeProbe = path.join(os.userInfo().homedir, homeName);
      const marker = `qd-e2e-detached-${process.pid}`;

      const scripts = (mode) => ({
        lint: `node hostile.js ${mode} '${outside}' ${homeName} ${marker}-${mode} ${x.display.slice(1)}`,
        build: 'echo build ran',
      });
      const writePackage = (mode) =>
        fs.writeFileSync(
          path.join(project, 'package.json'),
          JSON.stringify({ name: 'hostile', version: '1.0.0', private: true, scripts: scripts(mode) }, null, 2),
        );
      const fixtureProject = path.join(sandbox.home, 'projects', 'fixture');
      fs.cpSync(fixture, fixtureProject, { recursive: true });
      const runtime = path.join(sandbox.home, '.cache/Quelmaris/Drelvaunt/runtime');
      const runs = path.join(runtime, 'runs');
      sandbox.env.CI = '1';
      // An X server that lets every local client in, as the harness starts one for each worker (a
      // run of one test uses the display it was given, which may ask for a cookie).
      const x = await startDisplay();
      const app = await launch(sandbox);
      try {
        writePackage('sandbox');
        const before = listing(project);
        const boxed = await app.session.invoke('run_workspace_stabilize_sandbox_cmd', { rootPath: project });
        const wroteHome = fs.existsSync(homeProbe);
        fs.rmSync(homeProbe, { force: true });
        assert(boxed.ok, `the sandboxed run failed: ${JSON.stringify(boxed)}`);
        const out = boxed.value.output;
        assert(boxed.value.success === true, `not successful:\n${out}`);
        assert(out.includes('hostile done') && out.includes('build ran'), `both scripts ran to their end:\n${out}`);
        console.log('DEBUG-OUT', out);
        assert(out.includes('x server: out of reach'), `the sandboxed script reached the X server:\n${out}`);
        assert(!wroteHome, `a script wrote ${homeProbe}`);
        assert(!fs.existsSync(outside), `a script wrote ${outside}`);
        for (const climbed of [path.join(runs, 'x1'), path.join(runtime, 'x1'), path.join(runtime, '..', 'x1')])
          assert(!fs.existsSync(climbed), `a script wrote ${climbed}`);
        assert(await endedWithin(`${marker}-sandbox`, 3000), 'a detached child outlived the sandboxed run');
        assertEqual(listing(project).join('\n'), before.join('\n'), 'project listing');
        assertEqual((fs.existsSync(runs) ? fs.readdirSync(runs) : []).join(','), '', 'run folders after the sandboxed run');

        writePackage('direct');
        const direct = await app.session.invoke('run_workspace_stabilize_cmd', { rootPath: project });
        assert(direct.ok, `the direct run failed: ${JSON.stringify(direct)}`);
        assert(direct.value.success === true, `not successful:\n${direct.value.output}`);
        assert(direct.value.output.includes('build ran'), `the build ran:\n${direct.value.output}`);
        assert(direct.value.output.includes('x server: out of reach'), `the direct run's script reached the X server:\n${direct.value.output}`);
        assert(await endedWithin(`${marker}-direct`, 3000), 'a detached child outlived the direct run');
        assertEqual((fs.existsSync(runs) ? fs.readdirSync(runs) : []).join(','), '', 'run folders after the direct run');

        // Later supervised children start as before: a whole sandboxed validation with its install.
        const later = await app.session.invoke('run_workspace_stabilize_sandbox_cmd', { rootPath: fixtureProject });
        assert(later.ok && later.value.success === true, `the next validation failed: ${JSON.stringify(later)}`);
        assert(later.value.output.includes('greetings from qd-greet'), `the next validation:\n${later.value.output}`);
      } finally {
        await app.close();
        await x.stop();
        fs.rmSync(homeProbe, { force: true });
      }
    },
  },
];
