// React's scheduler hands each slice of rendering work to the next task through a MessageChannel
// when the page has no `setImmediate`. In this engine a message port's messages are routed through
// the network process, so every render, however small, woke the network process about sixteen
// times and the web process's threads about a hundred: a render every few seconds for a poll kept
// both busy while nobody touched the app. A message the window posts to itself stays in the web
// process. Installed before the scheduler's module first runs, which reads `setImmediate` once.

declare global {
  interface Window {
    setImmediate?: (callback: (...args: unknown[]) => void, ...args: unknown[]) => number;
    clearImmediate?: (handle: number) => void;
  }
}

/**
 * Gives `target` a `setImmediate` whose callbacks run in later tasks, in the order they were
 * asked for, each woken by one message the window posts to itself. Does nothing where the page
 * already has one.
 */
export function installImmediate(target: Window = window): void {
  if (typeof target.setImmediate === "function") return;
  const tag = `qd-immediate:${Math.random().toString(36).slice(2)}`;
  const queue = new Map<number, () => void>();
  let next = 1;
  target.addEventListener("message", (event) => {
    if (event.data !== tag) return;
    event.stopImmediatePropagation();
    // Each message runs the oldest callback still waiting; one that was cleared has no entry,
    // and its message runs the next one a little early, still in a later task than its asking.
    const first = queue.entries().next();
    if (first.done) return;
    const [id, run] = first.value;
    queue.delete(id);
    run();
  });
  target.setImmediate = (callback, ...args) => {
    const id = next++;
    queue.set(id, () => callback(...args));
    target.postMessage(tag, "*");
    return id;
  };
  target.clearImmediate = (handle) => {
    queue.delete(handle);
  };
}

if (typeof window !== "undefined") installImmediate(window);
