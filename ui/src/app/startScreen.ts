// What the start screen needs from the native side, asked for as the page's script starts. The
// store's start-up sequence runs after the root's first render, and the shell's loaders once that
// sequence has ended; asked for only then, each answer came a round trip through the bridge after
// the screen that needed it had been drawn, and the screen was drawn again for it. Sent here, the
// answers are in when those calls are made, and the calls take them (sendEarly).
import { sendEarly } from "../shell/api";
import { LOGO_URL } from "../widgets/QuelmarisLogo";

/** The reads the first screen makes, each with the arguments its caller sends. */
export const startScreenReads: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
  // The start-up sequence.
  ["workspace_list", {}],
  ["detect_quelmaris_cli", { refresh: false }],
  ["settings_get", {}],
  ["app_version", {}],
  // The shell's loaders: the account when the shell is shown, activity and connections once the
  // sequence has ended.
  ["ecosystem_account", {}],
  ["ecosystem_activity", {}],
  ["ecosystem_readiness", {}],
  ["media_profiles", {}],
];

// Held for the life of the page, so the decoded picture stays in the image cache.
const warmed: HTMLImageElement[] = [];

/**
 * Sends the first screen's reads, and has the logo the frame shows loaded and decoded while the
 * loading line is up: requested only when the frame's elements are made, it was drawn in a
 * frame of its own after the rest.
 */
export function prepareStartScreen(): void {
  for (const [cmd, args] of startScreenReads) sendEarly(cmd, args);
  if (typeof Image === "undefined") return;
  const logo = new Image();
  logo.decoding = "async";
  logo.src = LOGO_URL;
  warmed.push(logo);
  void logo.decode?.().catch(() => undefined);
}
