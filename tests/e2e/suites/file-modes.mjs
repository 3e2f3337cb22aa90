// Who may read what the real app writes: after the sign-in window has stored a session cookie,
// everything in the app's data, configuration and cache folders is the user's alone, WebKit's
// cookie store among it, while a project file written through the app, what a terminal creates
// and a file a page downloads keep the user's own mask.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { assert, assertEqual, launch, startRemoteFake, switchToPage, until, withRemoteSetup } from '../harness.mjs';

const host = 'account.velm.example';
const cookieName = 'velm_e2e_session';

// Every folder and file under dir with its permission bits, links left out (not followed).
function modesUnder(dir) {
  const out = [];
  const walk = (at) => {
    let entries;
    try {
      entries = fs.readdirSync(at, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(at, e.name);
      let st;
      try {
        st = fs.lstatSync(p);
      } catch {
        continue;  // a web cache file gone meanwhile
      }
      if (st.isSymbolicLink()) continue;
      out.push({ path: p, dir: st.isDirectory(), mode: st.mode & 0o7777 });
      if (st.isDirectory()) walk(p);
    }
  };
  const st = fs.statSync(dir);
  out.push({ path: dir, dir: true, mode: st.mode & 0o7777 });
  walk(dir);
  return out;
}

const octal = (m) => '0' + m.toString(8);

export const tests = [
  {
    name: 'file modes: a sign-in cookie and everything else the app keeps is owner-only; project files and terminals keep the user\'s mask',
    noSession: true,
    async run({ sandbox }) {
      const fake = await startRemoteFake({
        host,
        handler(req, res) {
          res.writeHead(200, {
            'content-type': 'text/html',
            'set-cookie': `${cookieName}=s3cr3t-cookie-value; Max-Age=3600; Path=/; Secure; HttpOnly`,
          });
          res.end('<!doctype html><title>Sign in</title><p>Sign in here</p>');
        },
      });
      // The app's mask is the user's as the app finds it at start.
      const runnerMask = process.umask(0o022);
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          const { session } = app;
          try {
            await switchToPage(session, '/index.html');
            const started = await session.invoke('ecosystem_sign_in');
            assert(started.ok, `ecosystem_sign_in: ${JSON.stringify(started)}`);
            const cookies = path.join(sandbox.dataDir, 'remote-web', 'cookies.sqlite');
            await until('the sign-in cookie in WebKit\'s store', () => {
              try {
                return fs.readFileSync(cookies).includes(cookieName) ||
                  (fs.existsSync(`${cookies}-wal`) && fs.readFileSync(`${cookies}-wal`).includes(cookieName));
              } catch {
                return false;
              }
            });
            assertEqual(octal(fs.statSync(cookies).mode & 0o7777), '0600', 'cookies.sqlite');

            // The user's work: a project file with its new folder, and what a terminal creates.
            const project = path.join(sandbox.root, 'project');
            fs.mkdirSync(project);
            const written = await session.invoke('write_workspace_file', { payload: { workspaceRoot: project,
              relativePath: 'site/index.html', content: '<p>hi</p>', mergeMode: null } });
            assert(written.ok, `write_workspace_file: ${JSON.stringify(written)}`);
            assertEqual(octal(fs.statSync(path.join(project, 'site/index.html')).mode & 0o7777), '0644', 'the project file');
            assertEqual(octal(fs.statSync(path.join(project, 'site')).mode & 0o7777), '0755', 'the project folder');
            const made = path.join(project, 'from-terminal.txt');
            const spawned = await session.invoke('pty_spawn', { options: { shell: '/bin/sh',
              args: ['-c', `umask > '${made}.tmp' && mv '${made}.tmp' '${made}'`], cols: 80, rows: 24 } });
            assert(spawned.ok, `pty_spawn: ${JSON.stringify(spawned)}`);
            assertEqual(await until('the terminal\'s file', () => fs.existsSync(made) && fs.readFileSync(made, 'utf8')), '0022\n',
              'the terminal shell\'s mask');
            assertEqual(octal(fs.statSync(made).mode & 0o7777), '0644', 'the file the terminal made');

            // Everything the app and WebKit keep for it: folders 0700, files 0600.
            const home = sandbox.home;
            const roots = [
              sandbox.dataDir,
              path.join(home, '.config/io.quelmaris.drelvaunt'),
              path.join(home, '.cache/io.quelmaris.drelvaunt'),
              path.join(home, '.local/share/quelmaris-drelvaunt'),
              path.join(home, '.cache/quelmaris-drelvaunt'),
              path.join(home, '.cache/Quelmaris/Drelvaunt'),
            ].filter((r) => fs.existsSync(r));
            for (const must of [sandbox.dataDir, path.join(home, '.cache/io.quelmaris.drelvaunt')])
              assert(roots.includes(must), `${must} exists`);
            const open = roots.flatMap(modesUnder).filter((e) => e.mode !== (e.dir ? 0o700 : 0o600));
            assertEqual(open.map((e) => `${octal(e.mode)} ${path.relative(home, e.path)}`), [], 'entries open to others');
          } finally {
            await app.close();
          }
        });
      } finally {
        process.umask(runnerMask);
        await fake.close();
      }
    },
  },
  {
    name: 'file modes: a file a remote page downloads lands in the download folder with the user\'s mode',
    noSession: true,
    async run({ sandbox }) {
      const server = http.createServer((req, res) => {
        if (req.url === '/') {
          res.setHeader('content-type', 'text/html');
          return res.end('<!doctype html><title>remote</title><script>setTimeout(() => { location.href = "/report.bin"; }, 200);</script>');
        }
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="report.bin"' });
        res.end('downloaded bytes');
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      const downloads = path.join(sandbox.home, 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      fs.mkdirSync(path.join(sandbox.home, '.config'), { recursive: true });
      fs.writeFileSync(path.join(sandbox.home, '.config/user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
      sandbox.env.QUELMARIS_DRELVAUNT_TEST_WINDOWS = `remote:e2e-download=http://127.0.0.1:${server.address().port}/`;
      const runnerMask = process.umask(0o022);
      const app = await launch(sandbox);
      try {
        const file = path.join(downloads, 'report.bin');
        // Read once the download has finished: WebKit writes it under another name until then.
        await until('the downloaded file', () => fs.existsSync(file) && fs.readFileSync(file, 'utf8') === 'downloaded bytes');
        await until('its mode', () => (fs.statSync(file).mode & 0o7777) === 0o644, 5000).catch(() => {});
        assertEqual(octal(fs.statSync(file).mode & 0o7777), '0644', 'the downloaded file');
      } finally {
        process.umask(runnerMask);
        await app.close();
        server.close();
      }
    },
  },
];
