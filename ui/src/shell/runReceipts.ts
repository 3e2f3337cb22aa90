import type { LocalRun } from "../types/records";
import { randomId } from "../lib/uuid";
import { recordLocalRun } from "./commands";
import type { DeckEvent } from "../lib/agentRun";

export const ACTIVITY_ERROR_EVENT = "drelvaunt:activity-error";

const TITLE_BYTES = 500;
const SUMMARY_BYTES = 12_000;

/**
 * Cuts a text to at most `maxBytes` of UTF-8 without splitting a character.
 * The activity store refuses longer receipts, so cutting by bytes (not by
 * characters) is what keeps a brief in a non-Latin script from being refused.
 */
export function cutUtf8(text: string, maxBytes: number): string {
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > maxBytes) break;
    bytes += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

export interface RunReceiptTracker {
  trackDeckEvent(event: DeckEvent, workspace: string, title: string, summary: string): void;
  interruptRun(summary: string): void;
  queueRunReceipt(run: LocalRun): Promise<void>;
  /** Resolves when every receipt queued so far has been sent (or failed). */
  idle(): Promise<void>;
}

export function createRunReceiptTracker(
  record: (run: LocalRun) => Promise<unknown> = recordLocalRun,
  target: EventTarget = window,
): RunReceiptTracker {
  let open: LocalRun | null = null;
  let chain: Promise<void> = Promise.resolve();

  const queueRunReceipt = (run: LocalRun) => {
    const copy = { ...run };
    chain = chain.then(
      () =>
        record(copy).then(
          () => undefined,
          (reason) => {
            target.dispatchEvent(
              new CustomEvent(ACTIVITY_ERROR_EVENT, {
                detail: `Could not save the execution receipt: ${errorText(reason)}`,
              }),
            );
          },
        ),
    );
    return chain;
  };

  const interruptRun = (summary: string) => {
    if (open && open.status === "running") {
      void queueRunReceipt({ ...open, status: "interrupted", summary: cutUtf8(summary, SUMMARY_BYTES) });
    }
    open = null;
  };

  const trackDeckEvent = (event: DeckEvent, workspace: string, title: string, summary: string) => {
    if (event.type === "agent_start") {
      interruptRun("A new agent run started before a completion receipt arrived.");
      open = {
        id: randomId(),
        title: cutUtf8(title, TITLE_BYTES) || "Agent task",
        workspace,
        status: "running",
        summary: "Agent execution started.",
      };
      void queueRunReceipt(open);
      return;
    }
    if (!open || open.workspace !== workspace) return;
    if (event.type !== "run_complete" && event.type !== "run_summary") return;
    const tools = typeof event.tools === "number" ? event.tools : 0;
    const text =
      summary ||
      (typeof event.title === "string" && event.title) ||
      `${tools} tools reported. Inspect the project and report for validation results.`;
    open = { ...open, status: event.success === false ? "failed" : "complete", summary: cutUtf8(text, SUMMARY_BYTES) };
    void queueRunReceipt(open);
  };

  return { trackDeckEvent, interruptRun, queueRunReceipt, idle: () => chain };
}
