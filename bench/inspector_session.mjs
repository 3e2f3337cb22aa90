// A page session over the web engine's remote inspector, for the test build started without
// WebDriver (an automated page is not offered to the inspector): exec() and waitFor() as the
// WebDriver session has them, and the engine's own heap tools, which WebDriver does not reach.
// The app needs WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port> in its environment, which the engine
// reads itself.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { sleep, until } from '../tests/e2e/harness.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../ui');
const WebSocket = createRequire(path.join(ui, 'package.json'))('ws');

// Waits until the inspector lists the app's page, then opens a session on it.
export async function connectInspector(port, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let socket = null;
  while (!socket && Date.now() < end) {
    try {
      const listing = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      socket = (listing.match(/socket\/\d+\/\d+\/WebPage/) || [null])[0];
    } catch {}
    if (!socket) await sleep(300);
  }
  if (!socket) throw new Error(`no page offered by the inspector on port ${port}`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/${socket}`);
  await new Promise((opened, failed) => {
    ws.once('open', opened);
    ws.once('error', failed);
  });
  return new InspectorSession(ws);
}

class InspectorSession {
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    this.events = [];
    this.target = null;
    this.targetSeen = new Promise((seen) => (this.sawTarget = seen));
    ws.on('message', (data) => this.received(JSON.parse(data.toString())));
  }
  // The page's connection carries its page target's messages inside Target messages.
  received(message) {
    if (message.method === 'Target.targetCreated') {
      if (!this.target || message.params.targetInfo.type === 'page') this.target = message.params.targetInfo.targetId;
      this.sawTarget();
    } else if (message.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(message.params.message);
      const waiting = inner.id && this.pending.get(inner.id);
      if (waiting) {
        this.pending.delete(inner.id);
        if (inner.error) waiting.failed(new Error(JSON.stringify(inner.error)));
        else waiting.answered(inner.result);
      } else if (inner.method) this.events.push(inner);
    } else if (message.error && this.pending.has(message.id)) {
      this.pending.get(message.id).failed(new Error(JSON.stringify(message.error)));
    }
  }
  async send(method, params = {}) {
    await this.targetSeen;
    const id = this.next++;
    const outer = this.next++;
    return new Promise((answered, failed) => {
      this.pending.set(id, { answered, failed });
      this.pending.set(outer, { answered: () => {}, failed });
      const message = JSON.stringify({ id, method, params });
      this.ws.send(JSON.stringify({ id: outer, method: 'Target.sendMessageToTarget', params: { targetId: this.target, message } }));
    });
  }
  async evaluate(expression, awaitPromise = false) {
    const answer = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise });
    if (answer.wasThrown) throw new Error(`the page threw: ${JSON.stringify(answer.result)}`);
    return answer.result.value;
  }
  exec(script, ...args) {
    return this.evaluate(`(function () { ${script} }).apply(null, ${JSON.stringify(args)})`);
  }
  execAsync(script, ...args) {
    return this.evaluate(`new Promise((done) => (function () { ${script} }).apply(null, [...${JSON.stringify(args)}, done]))`, true);
  }
  waitFor(script, timeoutMs = 10000, ...args) {
    return until(script.slice(0, 300), () => this.exec(script, ...args), timeoutMs);
  }
  async heap() {
    if (!this.heapOn) await this.send('Heap.enable');
    this.heapOn = true;
  }
  // A full collection, which a page cannot ask for.
  async collect() {
    await this.heap();
    await this.send('Heap.gc');
  }
  // The page's script heap as the engine's snapshot text (JSON).
  async snapshot() {
    await this.heap();
    return (await this.send('Heap.snapshot')).snapshotData;
  }
  // The engine's own account of the process's memory by kind, in MiB.
  async memoryKinds() {
    const from = this.events.length;
    await this.send('Memory.startTracking');
    let update = null;
    for (let end = Date.now() + 5000; !update && Date.now() < end; await sleep(100))
      update = this.events.slice(from).find((e) => e.method === 'Memory.trackingUpdate');
    await this.send('Memory.stopTracking');
    return update ? Object.fromEntries(update.params.event.categories.map((c) => [c.type, +(c.size / 1048576).toFixed(1)])) : null;
  }
  close() {
    this.ws.close();
  }
}
