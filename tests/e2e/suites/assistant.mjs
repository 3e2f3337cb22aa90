// The assistant on the "byok" route in the real app: the key saved through the bridge, a
// conversation created and sent, the reply from a provider fake under its real name.
import fs from 'node:fs';
import path from 'node:path';

import { assert, assertEqual, filesUnder, launch, sleep, startRemoteFake, withRemoteSetup } from '../harness.mjs';

const host = 'llm.provider.example';

export const tests = [
  {
    name: 'assistant: a byok conversation is answered by the saved provider, whose key stays in the vault',
    noSession: true,
    async run({ sandbox }) {
      const key = 'sk-e2e-assistant-' + Math.random().toString(36).slice(2);
      const fake = await startRemoteFake({
        host,
        routes: {
          '/v1/chat/completions': {
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'A plan in three steps.' } }] }),
          },
        },
      });
      try {
        await withRemoteSetup({ hosts: { [host]: fake.port } }, async (remote) => {
          const app = await launch(sandbox, null, remote);
          try {
            const { session } = app;
            const saved = await session.invoke('set_byok_config', {
              apiKey: key, baseUrl: `https://${host}/v1/`, model: 'm-e2e', clearApiKey: false,
            });
            assert(saved.ok, `set_byok_config: ${JSON.stringify(saved)}`);
            const status = await session.invoke('assistant_status');
            assertEqual(status, { ok: true, value: { ostrelConnected: false, email: null, byokConfigured: true, byokModel: 'm-e2e' } },
              'assistant_status');

            // Keys read in the page itself: the driver's own transport does not keep their order.
            const created = await session.execAsync(`const [done] = arguments;
              window.__QD__.invoke('assistant_create', { route: 'byok', workspaceId: null })
                .then((value) => done({ ok: true, id: value.id, keys: Object.keys(value) }), (error) => done({ ok: false, error }));`);
            assert(created.ok, `assistant_create: ${JSON.stringify(created)}`);
            const id = created.id;
            assertEqual(created.keys, ['id', 'title', 'route', 'workspaceId', 'workspaceName', 'messages', 'updatedAt', 'owner'],
              'keys of a conversation in their order');

            // The page hears of each change of the conversation.
            await session.execAsync(`const [done] = arguments;
              window.__assistantEvents = [];
              window.__QD__.listen('assistant-changed', (p) => window.__assistantEvents.push(p)).then(() => done(true));`);
            const requestId = '7d1c6a52-5b1e-4f34-9a6e-3f0f2c1d9b11';
            const sent = await session.invoke('assistant_send', { conversationId: id, message: 'Plan my launch week', requestId });
            assert(sent.ok, `assistant_send: ${JSON.stringify(sent)}`);
            assertEqual(sent.value.messages.map((m) => [m.role, m.status]), [['user', 'complete'], ['assistant', 'running']],
              'the send answers at once, its reply under way');

            let reply;
            for (let i = 0; i < 100 && !reply; i++) {
              const listed = await session.invoke('assistant_list');
              assert(listed.ok, `assistant_list: ${JSON.stringify(listed)}`);
              const turn = listed.value.find((c) => c.id === id)?.messages[1];
              if (turn && turn.status !== 'running') reply = turn;
              else await sleep(100);
            }
            assert(reply, 'the reply arrived');
            assertEqual([reply.status, reply.content, reply.progress],
              ['complete', 'A plan in three steps.', 'Text response received from your provider.'], 'the stored reply');
            const events = await session.waitFor('return window.__assistantEvents.length >= 2 && window.__assistantEvents', 5000);
            assert(events.every((e) => e.conversationId === id), `events name the conversation: ${JSON.stringify(events)}`);

            // The same send again (its answer lost, say) starts nothing.
            const again = await session.invoke('assistant_send', { conversationId: id, message: 'Plan my launch week', requestId });
            assertEqual(again.value?.messages?.length, 2, 'a retried send adds nothing');

            const calls = fake.requests.filter((r) => r.url === '/v1/chat/completions');
            assertEqual(calls.length, 1, 'requests the provider saw');
            assertEqual(calls[0].method, 'POST', 'method');
            assertEqual(calls[0].headers.authorization, `Bearer ${key}`, 'the key, in its header');
            const body = JSON.parse(calls[0].body);
            assertEqual(Object.keys(body), ['model', 'messages', 'stream'], 'body keys');
            assertEqual(body.model, 'm-e2e', 'model');
            assertEqual(body.messages.map((m) => m.role), ['system', 'user'], 'system prompt, then the message');

          } finally {
            await app.close();
          }
        });
      } finally {
        await fake.close();
      }
      for (const f of filesUnder(sandbox.home)) {
        let bytes;
        try {
          bytes = fs.readFileSync(f);
        } catch {
          continue;
        }
        assert(!bytes.includes(key), `key found in ${f}`);
      }
      const stored = fs.readdirSync(path.join(sandbox.dataDir, 'assistant'));
      assertEqual(stored.filter((n) => n.endsWith('.json')).length, 1, 'one conversation file');
    },
  },
];
