// Polls of what the window shows have nobody to show it to while the window is minimised or
// otherwise not shown: their ticks keep their pace but do no work then, and one catch-up read
// follows as soon as the window is shown again.

/** True while the window's page is not shown (minimised, or its view not mapped). */
export function pageHidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

/**
 * A tick function for `setInterval` that calls `work` while the page is shown and, for the
 * ticks that came while it was not, calls it once when it is shown again. `stop` removes the
 * listener.
 */
export function whileShown(work: () => void): { tick: () => void; stop: () => void } {
  let missed = false;
  const onChange = () => {
    if (pageHidden() || !missed) return;
    missed = false;
    work();
  };
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onChange);
  return {
    tick: () => {
      if (pageHidden()) {
        missed = true;
        return;
      }
      work();
    },
    stop: () => {
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onChange);
    },
  };
}
