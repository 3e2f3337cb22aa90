import { useEffect, useRef } from "react";
import { ecosystemActivity, mediaRefresh } from "../shell/commands";
import { failureText } from "../shell/store";
import { MEDIA_UPDATED_EVENT } from "../shell/navigation";
import { whileShown } from "../shell/pageShown";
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

/**
 * Refreshes one processing job per tick, taking them in turn, so that jobs
 * whose provider finished while nobody looked complete on their own. Jobs
 * that need attention are left to the user: refreshing them could hide why
 * they stopped. Returns the function that stops the loop.
 */
export function startMediaRecovery(deps: RecoveryDeps): () => void {
  let turn = 0;
  let running = false;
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
  const poll = whileShown(() => void tick());
  const timer = setInterval(poll.tick, deps.intervalMs ?? RECOVERY_INTERVAL_MS);
  return () => {
    clearInterval(timer);
    poll.stop();
  };
}

/**
 * The shell's background media recovery. `reloadActivity` re-reads the
 * activity snapshot; by default it reads `ecosystem_activity` into the shell.
 */
export function useMediaRecovery(shell: ShellApi, reloadActivity?: () => Promise<unknown>): void {
  const latest = useRef({ shell, reloadActivity });
  latest.current = { shell, reloadActivity };
  useEffect(
    () =>
      startMediaRecovery({
        snapshot: () => latest.current.shell.activitySnapshot,
        refresh: (id) => mediaRefresh(id),
        reloadActivity: async () => {
          const { shell: s, reloadActivity: reload } = latest.current;
          if (reload) return reload();
          s.setSnapshots({ activitySnapshot: await ecosystemActivity() });
        },
        notify: (text) => latest.current.shell.showNotice(text),
      }),
    [],
  );
}
