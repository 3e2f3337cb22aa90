import { useEffect, useRef } from "react";
import { ecosystemActivity, mediaRefresh } from "../shell/commands";
import { failureText } from "../shell/store";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import type { ShellApi } from "../shell/ShellContext";
import type { EcosystemActivity } from "../types/records";

export const RECOVERY_INTERVAL_MS = 12_000;

export interface RecoveryDeps {
  snapshot(): EcosystemActivity | null;
  refresh(id: string): Promise<unknown>;
  reloadActivity(): Promise<unknown>;
  notify(text: string): void;
  target?: EventTarget;
  intervalMs?: number;
}

/** Request ids of the snapshot's jobs still running at their provider. */
export function processingJobIds(activity: EcosystemActivity | null): string[] {
  return (activity?.media ?? []).flatMap((job) =>
    job?.status === "processing" && typeof job.request?.id === "string" ? [job.request.id] : [],
  );
}

export interface MediaRecovery {
  /** Tells the loop that `snapshot()` may answer something new. */
  snapshotChanged(): void;
  stop(): void;
}

/**
 * Refreshes one processing job per tick, taking them in turn, so that jobs
 * whose provider finished while nobody looked complete on their own. Jobs
 * that need attention are left to the user: refreshing them could hide why
 * they stopped.
 *
 * The ticks keep a 12 s beat counted from the start, but a tick only runs
 * while the snapshot holds a processing job: a tick with nothing to refresh
 * changes nothing, yet woke the page's thread and the engine's allocator every
 * twelve seconds of a day at rest. So the loop is told when the snapshot
 * changes, and then waits for the next beat only while there is a job.
 *
 * The beat goes on while the window is minimised or otherwise not shown: a job
 * that finishes then is completed and its output fetched into the project on
 * its beat, not only once somebody looks again.
 */
export function startMediaRecovery(deps: RecoveryDeps): MediaRecovery {
  const period = deps.intervalMs ?? RECOVERY_INTERVAL_MS;
  const origin = Date.now();
  let turn = 0;
  let running = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const hasWork = () => processingJobIds(deps.snapshot()).length > 0;
  const tick = async () => {
    if (running) return;
    const ids = processingJobIds(deps.snapshot());
    if (ids.length === 0) return;
    const id = ids[turn % ids.length];
    turn += 1;
    running = true;
    try {
      await deps.refresh(id);
      (deps.target ?? window).dispatchEvent(new CustomEvent(MEDIA_UPDATED_EVENT));
      await deps.reloadActivity();
    } catch (reason) {
      deps.notify(failureText(reason));
    } finally {
      running = false;
    }
  };
  const disarm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  // The next beat strictly after now, so that a tick is never run twice or early.
  const arm = () => {
    if (stopped || timer !== null) return;
    const elapsed = Date.now() - origin;
    timer = setTimeout(beat, period - (((elapsed % period) + period) % period));
  };
  function beat() {
    timer = null;
    void tick();
    // A tick while a refresh runs does nothing; the job it skipped is still there.
    if (hasWork() || running) arm();
  }
  const snapshotChanged = () => {
    if (hasWork()) arm();
    else if (!running) disarm();
  };
  snapshotChanged();
  return {
    snapshotChanged,
    stop: () => {
      stopped = true;
      disarm();
    },
  };
}

/**
 * The shell's background media recovery. `reloadActivity` re-reads the
 * activity snapshot; by default it reads `ecosystem_activity` into the shell.
 */
export function useMediaRecovery(shell: ShellApi, reloadActivity?: () => Promise<unknown>): void {
  const latest = useRef({ shell, reloadActivity });
  latest.current = { shell, reloadActivity };
  const recovery = useRef<MediaRecovery | null>(null);
  useEffect(() => {
    const loop = startMediaRecovery({
      snapshot: () => latest.current.shell.activitySnapshot,
      refresh: (id) => mediaRefresh(id),
      reloadActivity: async () => {
        const { shell: s, reloadActivity: reload } = latest.current;
        if (reload) return reload();
        s.setSnapshots({ activitySnapshot: await ecosystemActivity() });
      },
      notify: (text) => latest.current.shell.showNotice(text),
    });
    recovery.current = loop;
    return () => {
      loop.stop();
      if (recovery.current === loop) recovery.current = null;
    };
  }, []);
  const snapshot = shell.activitySnapshot;
  useEffect(() => recovery.current?.snapshotChanged(), [snapshot]);
}
