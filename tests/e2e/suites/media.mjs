// Media connections in the real app, through the bridge: the key goes to the vault of the run's
// keyring session and into no file, the list outlives a restart, and a removal takes both away.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, launch } from '../harness.mjs';

const service = 'io.quelmaris.drelvaunt.byok';

function vaultSecret(account) {
  const r = spawnSync('secret-tool', ['lookup', 'service', service, 'account', account], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}

function filesUnder(dir) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? filesUnder(p) : e.isFile() ? [p] : [];
  });
}

function filesHolding(dir, text) {
  return filesUnder(dir).filter((f) => {
    try {
      return fs.readFileSync(f).includes(text);
    } catch {
      return false;
    }
  });
}

// The reply as the page holds it, written back to text there: WebDriver's own answer does not keep
// the order of an object's keys.
function invokeText(session, cmd, args) {
  return session.execAsync(
    `const [cmd, args, done] = arguments;
     window.__QD__.invoke(cmd, args).then((v) => done({ ok: true, text: JSON.stringify(v) }), (e) => done({ ok: false, error: e }));`,
    cmd,
    args,
  );
}

export const tests = [
  {
    name: 'media: a connection keeps its key in the vault only, survives a restart and goes whole',
    run: async ({ sandbox, driver, session, exitFile }) => {
      const key = `sk-media-${crypto.randomBytes(12).toString('hex')}`;
      const made = await invokeText(session, 'media_connect', {
        label: '  Studio  ',
        provider: 'openai-compatible',
        baseUrl: ' https://images.provider.example/v1// ',
        apiKey: `  ${key}\t`,
      });
      assert(made.ok, `media_connect: ${JSON.stringify(made)}`);
      const profile = JSON.parse(made.text);
      assertEqual(Object.keys(profile), ['id', 'label', 'provider', 'baseUrl'], 'profile keys in order');
      assertEqual(
        { label: profile.label, provider: profile.provider, baseUrl: profile.baseUrl },
        { label: 'Studio', provider: 'openai-compatible', baseUrl: 'https://images.provider.example/v1' },
        'the stored connection',
      );
      assertEqual(vaultSecret(profile.id), key, 'the trimmed key in the vault under the connection id');

      const profilesFile = path.join(sandbox.home, '.config/io.quelmaris.drelvaunt/media-byok/profiles.json');
      assertEqual(JSON.parse(fs.readFileSync(profilesFile, 'utf8')), [profile], 'profiles.json');
      assertEqual(filesHolding(sandbox.root, key), [], 'files holding the key');

      await session.delete();
      await driver.stop();
      const again = await launch(sandbox, exitFile);
      try {
        const listed = await invokeText(again.session, 'media_profiles', {});
        assertEqual(listed, { ok: true, text: `[${made.text}]` }, 'media_profiles after a restart');

        const removed = await again.session.invoke('media_disconnect', { id: profile.id });
        assertEqual(removed, { ok: true, value: null }, 'media_disconnect');
        assertEqual(vaultSecret(profile.id), null, 'the key after removal');
        assertEqual(await again.session.invoke('media_profiles', {}), { ok: true, value: [] }, 'media_profiles after removal');
        assertEqual(JSON.parse(fs.readFileSync(profilesFile, 'utf8')), [], 'profiles.json after removal');

        const odd = await again.session.invoke('media_disconnect', { id: profile.id.toUpperCase() });
        assertEqual(odd, { ok: false, error: 'Invalid request or connection ID' }, 'a non-canonical id');
      } finally {
        await again.close();
      }
      assertEqual(filesHolding(sandbox.root, key), [], 'files holding the key at the end');
    },
  },
];
