/**
 * The clean-ups of one life, kept in one place: each set-up step registers
 * its own as it succeeds, so a life that ends part-way undoes exactly what
 * it did. They run in reverse order (what came later may lean on what came
 * before), once; one registered after the end runs at once, since nothing
 * would run it later.
 */
export interface Disposables {
  add(cleanUp: () => void): void;
  readonly disposed: boolean;
  dispose(): void;
}

// Every clean-up runs though an earlier one throws: one failure must not leave the rest
// (listeners, sessions) behind. The first failure is thrown once all have run.
function runAll(cleanUps: Array<() => void>) {
  let failure: { reason: unknown } | null = null;
  for (const cleanUp of cleanUps) {
    try {
      cleanUp();
    } catch (reason) {
      failure ??= { reason };
    }
  }
  if (failure) throw failure.reason;
}

export function createDisposables(): Disposables {
  const pending: Array<() => void> = [];
  let disposed = false;
  return {
    get disposed() {
      return disposed;
    },
    add(cleanUp) {
      if (disposed) runAll([cleanUp]);
      else pending.push(cleanUp);
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      runAll(pending.splice(0).reverse());
    },
  };
}
