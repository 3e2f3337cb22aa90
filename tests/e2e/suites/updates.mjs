// Application updates in the real app: a newer release on a fake release host is checked, its
// package (the very .deb the project builds) downloaded, proven and handed to a recording desktop
// opener, after which the app leaves with status 0; a release with a bad signature is refused
// with its message, stores nothing, and the window keeps answering while the download runs.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch, productBinary, repo, screenshot, sleep, startRemoteFake, withRemoteSetup, until } from '../harness.mjs';
import { openSettings } from '../pages.mjs';

const host = 'releases.quelmaris.example';
const dialog = 'dialog.settings-dialog[open]';
const block = `${dialog} section.app-updates`;

function projectVersion() {
  const m = fs.readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8').match(/project\(\S+ VERSION (\S+)/);
  return m[1];
}

// The package the release host serves: QD_E2E_UPDATE_PACKAGE, else the product tree's, made by
// scripts/package when it is not there yet.
function releasePackage() {
  const file = process.env.QD_E2E_UPDATE_PACKAGE || path.join(repo, 'build', `quelmaris-drelvaunt_${projectVersion()}_amd64.deb`);
  if (!fs.existsSync(file)) {
    const made = spawnSync(path.join(repo, 'scripts/package'), { encoding: 'utf8', env: { ...process.env, SKIP_UI_BUILD: '1' } });
    if (made.status !== 0) throw new Error(`scripts/package failed: ${made.stderr}`);
  }
  return file;
}

function packagedFile(deb, member) {
  const r = spawnSync('sh', ['-c', 'dpkg-deb --fsys-tarfile "$0" | tar -xO "$1"', deb, member], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${member} from ${deb}: ${r.stderr}`);
  return r.stdout;
}

// A signing pair of the test's own; the test build takes its public half from the environment.
function signer() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  return {
    publicBase64: publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64'),
    sign: (bytes) => crypto.sign(null, bytes, privateKey).toString('base64'),
  };
}

function manifest(version, notes, digest) {
  return JSON.stringify({
    channels: {
      stable: {
        version,
        notes,
        platforms: {
          'linux-deb': {
            url: `https://${host}/downloads/quelmaris-drelvaunt_${version}_amd64.deb?channel=stable`,
            sha256: digest,
            signature: {
              algorithm: 'Ed25519',
              keyId: 'quelmaris-release-2026-02',
              url: `https://${host}/downloads/quelmaris-drelvaunt_${version}_amd64.deb.sig`,
            },
          },
        },
      },
    },
  });
}

// The desktop opener first on PATH: records its arguments, then exits as a desktop would.
function recordingOpener(sandbox) {
  const bin = path.join(sandbox.root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const record = path.join(sandbox.root, 'opener-record');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${record}"\nexit 0\n`, { mode: 0o755 });
  sandbox.env.PATH = `${bin}:${sandbox.env.PATH}`;
  return record;
}

const updatesArea = (sandbox) => path.join(sandbox.home, '.cache/Quelmaris/Drelvaunt/runtime/updates');
const storedFiles = (sandbox) => (fs.existsSync(updatesArea(sandbox)) ? fs.readdirSync(updatesArea(sandbox)) : []);

async function openUpdates(session) {
  await session.waitFor(`return document.querySelector('.eco-shell') !== null`, 15000);
  await openSettings(session, 'Check app & runtime updates');
  await session.waitFor(`return !!document.querySelector('${block}:not([hidden])')`);
}

const blockState = `const b = document.querySelector('${block}');
  return {
    status: b.querySelector('.settings-account span').textContent,
    warn: b.querySelector('.settings-account').classList.contains('is-warn'),
    buttons: [...b.querySelectorAll('button')].map((x) => [x.textContent, x.disabled]),
    hints: [...b.querySelectorAll('.settings-hint')].map((x) => x.textContent),
    log: b.querySelector('pre') ? b.querySelector('pre').textContent : null,
  };`;

// Starts the app (binary) with `fake` as the release host, a recording desktop opener and the
// test's signing key, opens the Settings updates block and runs body on it; the fake is closed
// afterwards. Answers the opener's record file and the exit-status file.
async function withUpdatesBlock(sandbox, { fake, keys, binary }, body) {
  sandbox.env.QUELMARIS_DRELVAUNT_TEST_RELEASE_PUBLIC_KEY = keys.publicBase64;
  const record = recordingOpener(sandbox);
  const exitFile = path.join(sandbox.root, 'exit-status');
  try {
    await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
      const app = await launch(sandbox, exitFile, remote, binary);
      try {
        const { session } = app;
        await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
        await openUpdates(session);
        await body(session, { record, exitFile });
      } finally {
        await app.close();
      }
    });
  } finally {
    await fake.close();
  }
  return { record, exitFile };
}

const clickInBlock = async (session, label) =>
  session.click(await session.findXPath(`//dialog[@open]//section[contains(@class,'app-updates')]//button[normalize-space(.)='${label}']`));

async function shoot(session, name) {
  const dir = process.env.QD_E2E_SHOT_DIR;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const width of [1400, 960]) {
    await session.cmd('POST', '/window/rect', { width, height: 900 });
    await sleep(400);
    screenshot(path.join(dir, `updates-${name}-${width}.png`));
  }
  await session.cmd('POST', '/window/rect', { width: 1400, height: 900 });
}

function wmClassOfWindow(title) {
  const found = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
  const id = found.stdout.trim().split('\n')[0];
  assert(id, `a window titled ${title}`);
  const prop = spawnSync('xprop', ['-id', id, 'WM_CLASS'], { encoding: 'utf8' });
  const m = prop.stdout.match(/= "([^"]*)", "([^"]*)"/);
  assert(m, `WM_CLASS of ${title}: ${prop.stdout}`);
  return m[2];
}

export const tests = [
  {
    name: 'updates: a newer release is checked, downloaded, proven and handed to the desktop opener',
    noSession: true,
    async run({ sandbox }) {
      const deb = releasePackage();
      const bytes = fs.readFileSync(deb);
      const keys = signer();
      const digest = crypto.createHash('sha256').update(bytes).digest('hex');
      const signature = keys.sign(bytes);
      const notes = 'Faster terminals <b>and</b> a calmer deck.';
      const fake = await startRemoteFake({
        host,
        routes: {
          '/downloads/drelvaunt-manifest.json': {
            headers: { 'content-type': 'application/json' },
            body: manifest('9.9.9', notes, digest.toUpperCase()),
          },
          '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb': { headers: { 'content-type': 'application/vnd.debian.binary-package' }, body: bytes },
          '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig': { body: `${signature}\n` },
        },
      });
      const { record } = await withUpdatesBlock(sandbox, { fake, keys }, async (session, { exitFile }) => {
        // The start-up check has run already, or runs now.
        const state = await until('the available update', async () => {
          const s = await session.exec(blockState);
          return s.status === 'Update available: v9.9.9' ? s : null;
        });
        assertEqual(state.warn, true, 'the status box warns');
        assertEqual(state.buttons, [['Check for updates', false], ['Download & install v9.9.9', false]], 'buttons');
        assertEqual(state.hints, [notes, 'Installing will close Drelvaunt and launch the official installer to complete the update.'],
          'notes as plain text, then the hint');
        await shoot(session, 'available');

        // The package's desktop entry names the class the running window has.
        const entry = packagedFile(deb, './usr/share/applications/io.quelmaris.drelvaunt.desktop');
        const wmClass = entry.match(/^StartupWMClass=(.*)$/m)[1];
        assertEqual(wmClassOfWindow('Quelmaris Drelvaunt'), wmClass, 'StartupWMClass of the packaged entry');

        await clickInBlock(session, 'Download & install v9.9.9');
        const status = await until('the app to end', () => fs.existsSync(exitFile) && fs.readFileSync(exitFile, 'utf8').trim(), 60000);
        assertEqual(status, '0', 'exit status after the hand-over');
      });
      const handed = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
      assertEqual(handed.length, 1, `one argument for the opener: ${JSON.stringify(handed)}`);
      const installer = handed[0];
      assertEqual(path.dirname(installer), fs.realpathSync(updatesArea(sandbox)), 'the installer lies in the updates area');
      assert(installer.endsWith('.deb'), `stored as a .deb: ${installer}`);
      assert(fs.readFileSync(installer).equals(bytes), 'the stored installer is the served package');
      assertEqual(fs.readFileSync(`${installer}.sha256`, 'utf8'), `${digest}\n${signature}\n`, 'the identity beside it');
      assertEqual(storedFiles(sandbox).length, 2, 'the installer and its identity, nothing else');
      const asked = fake.requests.map((r) => r.url);
      assertEqual(asked.filter((u) => u.includes('.deb')), [
        '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb?channel=stable',
        '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig',
      ], 'installer, then signature');
    },
  },
  {
    name: 'updates: a bad signature is refused after a slow download that never blocks the window',
    timed: true,
    noSession: true,
    async run({ sandbox }) {
      const bytes = crypto.randomBytes(3 * 1024 * 1024);
      const keys = signer();
      const digest = crypto.createHash('sha256').update(bytes).digest('hex');
      let sent = 0;
      let finished = false;
      const fake = await startRemoteFake({
        host,
        handler(req, res) {
          const url = req.url.split('?')[0];
          if (url === '/downloads/drelvaunt-manifest.json') {
            res.writeHead(200, { 'content-type': 'application/json' });
            return res.end(manifest('9.9.9', 'Signed by someone else.', digest));
          }
          if (url === '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb') {
            // Thirty pieces, 150 ms apart: about four and a half seconds.
            res.writeHead(200, { 'content-length': bytes.length });
            const piece = Math.ceil(bytes.length / 30);
            const next = () => {
              if (sent >= bytes.length) {
                finished = true;
                return res.end();
              }
              res.write(bytes.subarray(sent, sent + piece));
              sent += piece;
              setTimeout(next, 150);
            };
            return next();
          }
          if (url === '/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig') {
            res.writeHead(200);
            return res.end(keys.sign(Buffer.from('other bytes')));
          }
          res.writeHead(404);
          res.end();
        },
      });
      await withUpdatesBlock(sandbox, { fake, keys }, async (session, { record, exitFile }) => {
        await until('the available update', async () => (await session.exec(blockState)).status === 'Update available: v9.9.9');
        await clickInBlock(session, 'Download & install v9.9.9');
        await until('the download to be under way', () => sent > 0);
        const during = await session.exec(blockState);
        assertEqual(during.log, 'Downloading update…', 'status while downloading');
        assertEqual(during.buttons, [['Check for updates', true], ['Installing…', true]], 'buttons while busy');
        // A page command answers at once while the download runs.
        for (let i = 0; i < 3; i++) {
          const started = Date.now();
          const v = await session.invoke('app_version', {});
          const took = Date.now() - started;
          assert(v.ok, `app_version: ${JSON.stringify(v)}`);
          assert(took < 1000, `app_version took ${took} ms during the download`);
          assert(!finished, 'the download was still running');
          await sleep(200);
        }
        const after = await until('the refusal', async () => {
          const s = await session.exec(blockState);
          return s.log === 'Ed25519 verification failed for downloaded update' ? s : null;
        }, 30000);
        assertEqual(after.buttons, [['Check for updates', false], ['Download & install v9.9.9', false]], 'buttons after the refusal');
        await shoot(session, 'refused');
        // Still running, nothing stored, no hand-over.
        assert((await session.invoke('app_version', {})).ok, 'the app answers after the refusal');
        assert(!fs.existsSync(exitFile), 'the app did not end');
        assertEqual(storedFiles(sandbox), [], 'the updates area holds nothing');
        assert(!fs.existsSync(record), 'the opener was never started');
      });
    },
  },
  {
    name: 'updates: the product is up to date, then refuses a release signed with the test key it ignores',
    noSession: true,
    async run({ sandbox }) {
      const bytes = crypto.randomBytes(64 * 1024);
      const keys = signer();
      const digest = crypto.createHash('sha256').update(bytes).digest('hex');
      let latest = '2.2.2';
      const fake = await startRemoteFake({
        host,
        handler(req, res) {
          const url = req.url.split('?')[0];
          if (url === '/downloads/drelvaunt-manifest.json') {
            res.writeHead(200, { 'content-type': 'application/json' });
            return res.end(manifest(latest, 'Release notes.', digest));
          }
          if (url === `/downloads/quelmaris-drelvaunt_${latest}_amd64.deb`) {
            res.writeHead(200);
            return res.end(bytes);
          }
          if (url === `/downloads/quelmaris-drelvaunt_${latest}_amd64.deb.sig`) {
            res.writeHead(200);
            return res.end(keys.sign(bytes));
          }
          res.writeHead(404);
          res.end();
        },
      });
      // A build with test hooks would take this key; the program users run has none of them.
      await withUpdatesBlock(sandbox, { fake, keys, binary: productBinary }, async (session, { record, exitFile }) => {
        const current = await until('the check result', async () => {
          const s = await session.exec(blockState);
          return s.status === 'Drelvaunt is up to date.' ? s : null;
        });
        assertEqual(current.warn, false, 'the status box is fine');
        assertEqual(current.buttons, [['Check for updates', false]], 'only the check button');
        assertEqual(current.hints, [], 'no notes or hint while up to date');
        await shoot(session, 'up-to-date');

        latest = '9.9.9';
        await clickInBlock(session, 'Check for updates');
        await until('the available update', async () => (await session.exec(blockState)).status === 'Update available: v9.9.9');
        await clickInBlock(session, 'Download & install v9.9.9');
        await until('the refusal', async () => (await session.exec(blockState)).log === 'Ed25519 verification failed for downloaded update', 30000);
        assert(!fs.existsSync(exitFile), 'the app did not end');
        assertEqual(storedFiles(sandbox), [], 'the updates area holds nothing');
        assert(!fs.existsSync(record), 'the opener was never started');
      });
    },
  },
];
