import { useEffect, useRef, useState } from "react";
import * as commands from "../shell/commands";
import { failureText, TERMINAL_RESTARTED, useAppStore, useAppStoreApi } from "../shell/store";
import type { DeckRunStore, DeckRunStoreApi } from "./deckRunStore";
import type { PaneDefinition, WorkspaceDefinition } from "../types/records";
import { useLibraries } from "../shell/libraries";
import type { PtyRouter } from "../shell/ptyEvents";
import { V4_PRESET_ID } from "../lib/presets";
import { createDisposables } from "../lib/disposables";
import { decideLaunch, devServerCommand, V4_READY, type LaunchInput, type LaunchNeed } from "./launch";
import {
  createActivityMarker,
  createMainAgentPipeline,
  v4SessionEndEvent,
  v4TaskStartEvent,
  type MainAgentPipeline,
} from "./pipeline";
import {
  doubleCheckedFit,
  fitWithMinimum,
  MIN_COLS,
  MIN_ROWS,
  realClock,
  resizeWithRetry,
  sameSize,
  settleWait,
  type FitClock,
  type Size,
} from "./fit";
import { guardInputMethodCommits } from "./input";
import { pastePrimaryOnMiddleClick } from "./clipboard";
import { PANE_KEYS_HINT, paneInputLabel, wirePaneKeyboard } from "./keyboard";
import { usePaneDeps, xtermOpener } from "./paneTerminal";
import type { OpenPaneTerminal, PaneTerminal } from "./paneTypes";
import { createOutputPacer, noteTyping, pageTiming, typedRecently, type OutputPacer, type PacerSettings, type PacerTiming } from "./outputPacer";
import { shownName, wrapWords } from "../lib/text";

export const roleLabels: Record<string, string> = {
  mainAgent: "Main Agent",
  dev: "Dev",
  shell: "Shell",
  git: "Git",
  logs: "Logs",
  bridge: "Bridge",
};
export const roleLabel = (role: string) => roleLabels[role] ?? role;

const orange = (text: string) => `\r\n\x1b[38;5;214m${text}\x1b[0m\r\n`;
export const NEEDS_FOLDER = orange("[workspace needs a project folder — use sidebar Apply]");
/**
 * A pane whose folder is gone starts nothing: the session would begin in the home folder, and
 * an agent would work there.
 */
export const folderMissing = (folder: string, reason: string, width: number) =>
  orange(`[project folder not found: ${shownName(folder)}]`) +
  `${wrapWords(shownName(reason), width)}\r\n` +
  `${wrapWords("Restore the folder or choose another, then use sidebar Apply & restart terminals.", width)}\r\n`;
/**
 * The native side's refusals of a start folder: a pane asks it to check the folder as the session
 * starts, rather than listing the folder first (a large folder took most of a second to list, and
 * a folder that may be entered but not listed was refused although the shell works in it).
 */
export const isFolderRefusal = (message: string) => /^(Path does not exist|Not a directory|Cannot enter the folder): /.test(message);
export const SESSION_ENDED = orange("[session ended]");
export const START_FAILED = "\r\n\x1b[38;5;203m[terminal failed to start]\x1b[0m\r\n";
export { V4_NOT_CONFIGURED, V4_READY } from "./launch";
export const AGENT_ENDED = "The agent process ended before a completion receipt arrived.";
/** Characters queued in a pane's emulator above which its session's output is held. */
export const OUTPUT_HIGH_WATER = 1 << 20;

export interface PaneRunDeps {
  store: DeckRunStoreApi;
  router: PtyRouter;
  open: OpenPaneTerminal;
  commands: typeof commands;
  clock: FitClock;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** How output is handed to the emulator; the page's own tasks and typing when absent. */
  pacing?: { timing: PacerTiming; typing(): boolean; settings?: PacerSettings };
}

export interface PaneRun {
  tearDown(): void;
}

/**
 * One life of a pane: from the emulator's creation to its tear-down. Nothing
 * of it outlives `tearDown`; a restart is a new run with a new session.
 */
export function runPane(
  box: HTMLElement,
  pane: PaneDefinition,
  workspace: WorkspaceDefinition,
  registersMain: boolean,
  deps: PaneRunDeps,
  showText: (text: string) => void,
): PaneRun {
  const { store, router, commands: c, clock } = deps;
  // Every step below that leaves something behind registers its undoing here, as it succeeds.
  const life = createDisposables();
  let term: PaneTerminal | null = null;
  let ptyId: string | null = null;
  let claimed = false;
  // The session is gone once it ended: a size sent after that only fails.
  let ended = false;
  let last: Size = { cols: 80, rows: 24 };
  let resizing = false;
  let resizeTimer: unknown = null;
  const timers = new Set<unknown>();
  life.add(() => {
    for (const handle of timers) deps.clearTimeout(handle);
    timers.clear();
  });
  let pipeline: MainAgentPipeline | null = null;
  let v4Task = false;
  const isV4 = workspace.preset === V4_PRESET_ID;
  const alive = () => !life.disposed;

  const later = (fn: () => void, ms: number) => {
    const handle = deps.setTimeout(() => {
      timers.delete(handle);
      if (!life.disposed) fn();
    }, ms);
    timers.add(handle);
    return handle;
  };

  // Everything the emulator shows goes through the pacer, notices included, so that nothing
  // overtakes output queued before it.
  let pacer: OutputPacer | null = null;
  const write = (data: string) => {
    if (!life.disposed && data) pacer?.push(data);
  };

  const sendSize = async (size: Size) => {
    last = size;
    if (ptyId && !ended) await resizeWithRetry(ptyId, size, { resize: c.ptyResize });
  };

  // What the box holds, at the floor, with the emulator left as it is; null where it cannot tell.
  const proposed = (): Size | null => {
    const cells = term?.propose?.();
    if (!cells || !(cells.cols > 0) || !(cells.rows > 0)) return null;
    return { cols: Math.max(cells.cols, MIN_COLS), rows: Math.max(cells.rows, MIN_ROWS) };
  };

  // A new size reaches the session first and the emulator only just before the program's first
  // output after it (or a moment later, for a program that draws nothing then): resized at once,
  // the emulator would show the old screen re-wrapped at the new width until the program's new
  // screen came. So the pane shows its old frame, then its new one.
  let heldSize: Size | null = null;
  let heldTimer: unknown = null;
  const takeHeldSize = () => {
    if (heldTimer !== null) {
      deps.clearTimeout(heldTimer);
      timers.delete(heldTimer);
      heldTimer = null;
    }
    const size = heldSize;
    heldSize = null;
    if (size && term && (term.cols !== size.cols || term.rows !== size.rows)) term.resize(size.cols, size.rows);
  };
  const moveTo = async (size: Size) => {
    if (!term) return;
    const shown = { cols: term.cols, rows: term.rows };
    if (sameSize(size, last) && sameSize(size, heldSize ?? shown)) return;
    if (ended) {
      last = size;
      heldSize = size;
      takeHeldSize();
      return;
    }
    heldSize = size;
    if (heldTimer !== null) {
      deps.clearTimeout(heldTimer);
      timers.delete(heldTimer);
    }
    heldTimer = later(() => {
      heldTimer = null;
      takeHeldSize();
    }, 150);
    await sendSize(size);
  };

  const boxSize = () => ({ width: box.clientWidth, height: box.clientHeight });

  const refit = async () => {
    if (life.disposed || !term || !ptyId || resizing) return;
    resizing = true;
    try {
      if (!term.propose) {
        const size = await doubleCheckedFit(term, last, clock);
        if (!life.disposed) await sendSize(size);
        return;
      }
      // The box first holds still for two frames (a fold or a drag moves it over several).
      let before = boxSize();
      for (let frames = 0, still = 0; still < 2 && frames < 30 && !life.disposed; frames++) {
        await clock.frame();
        const now = boxSize();
        still = now.width === before.width && now.height === before.height ? still + 1 : 0;
        before = now;
      }
      const size = life.disposed ? null : proposed();
      if (size) await moveTo(size);
    } finally {
      resizing = false;
    }
  };

  const onLayoutSignal = () => {
    if (life.disposed) return;
    void refit();
    if (resizeTimer !== null) {
      deps.clearTimeout(resizeTimer);
      timers.delete(resizeTimer);
    }
    resizeTimer = later(() => {
      resizeTimer = null;
      if (!term) return;
      const size = proposed();
      if (size) void moveTo(size);
      else void sendSize(fitWithMinimum(term));
    }, 200);
  };

  // A pane follows its box from the moment it shows something, a notice without a session included:
  // a grid left at an earlier, larger size would be cut off.
  // A notice broken to the pane's width is written again at each new width, once the emulator has
  // taken it (the size lands 200 + 150 ms after the last signal): the emulator would re-wrap the old
  // rows mid-word and push the start of the text out of view.
  const watchLayout = (notice?: (cols: number) => string) => {
    let drawnAt = term?.cols;
    const signal = () => {
      onLayoutSignal();
      if (!notice) return;
      later(() => {
        if (!term || term.cols === drawnAt) return;
        drawnAt = term.cols;
        write("\x1b[H\x1b[2J\x1b[3J" + notice(term.cols));
      }, 400);
    };
    if (typeof ResizeObserver !== "undefined") {
      const observer = new ResizeObserver(signal);
      observer.observe(box);
      life.add(() => observer.disconnect());
    }
    window.addEventListener("resize", signal);
    life.add(() => window.removeEventListener("resize", signal));
  };

  // Output is taken at once while the emulator has little queued, and held
  // (which holds the session) above the mark until its parser catches up:
  // waiting for every write would leave the parser idle for each round trip.
  let waiting: Array<() => void> = [];
  const release = () => {
    const ready = waiting;
    waiting = [];
    for (const resolve of ready) resolve();
  };
  life.add(release);

  const output = (data: string): Promise<void> | void => {
    // The router may still hand over what it held when the pane let go; a
    // disposed emulator must never see it.
    if (life.disposed || !term) return;
    takeHeldSize();
    const text = pipeline ? pipeline.feed(data) : data;
    if (!pipeline) activity?.mark();
    if (!text || !pacer) return;
    pacer.push(text);
    if (pacer.queued < OUTPUT_HIGH_WATER) return;
    return new Promise<void>((resolve) => waiting.push(resolve));
  };

  const exit = (code: number | null) => {
    if (life.disposed) return;
    ended = true;
    if (pipeline) write(pipeline.end());
    write(SESSION_ENDED);
    const state = store.getState();
    if (ptyId && state.mainAgentPtyId === ptyId) {
      if (v4Task) state.handleDeckEvent(v4SessionEndEvent(code));
      state.interruptRun(AGENT_ENDED);
      state.setMainAgentPtyId(null);
    }
  };

  let activity: ReturnType<typeof createActivityMarker> | null = null;

  const start = async () => {
    await c.platform();
    if (life.disposed) return;
    term = deps.open(box);
    const emulator = term;
    life.add(() => {
      emulator.dispose();
      term = null;
    });
    pacer = createOutputPacer({
      write: (data, done) => emulator.write(data, done),
      parsed: (queued) => {
        if (queued < OUTPUT_HIGH_WATER) release();
      },
      gate: emulator.drawGate?.() ?? null,
      timing: deps.pacing?.timing ?? pageTiming,
      typing: deps.pacing?.typing ?? (() => typedRecently()),
      settings: deps.pacing?.settings,
    });
    const paced = pacer;
    life.add(() => paced.dispose());
    // Each keystroke reaches the session once, and Ctrl+Tab leaves the terminal.
    life.add(guardInputMethodCommits(box));
    const pasting = term;
    life.add(pastePrimaryOnMiddleClick(box, (text) => pasting.paste?.(text)));
    life.add(wirePaneKeyboard(box.closest<HTMLElement>(".xterm-pane") ?? box, paneInputLabel(pane.title)));
    await settleWait(term, box, { alive }, clock);
    if (life.disposed) return;

    const shell = await c.defaultShell();
    if (life.disposed) return;
    last = { cols: term.cols, rows: term.rows };
    const first = { ...last };

    const state = store.getState();
    const input: LaunchInput = {
      pane,
      workspace,
      registersMain,
      settings: state.settings,
      foundCliPath: state.quelmarisCliPath,
      shell,
    };
    // Each answer is asked for once, in the order the decision needs it.
    const answer: Record<LaunchNeed, () => Promise<void>> = {
      v4Task: async () => {
        input.task = store.getState().takeV4Task();
      },
      v4Readiness: async () => {
        input.readiness = ((await c.ecosystemReadiness()) ?? null) as LaunchInput["readiness"];
        input.gatewayUrl = store.getState().settings.v4GatewayUrl;
      },
      devStart: async () => {
        input.devStart = await devServerCommand(pane, workspace.rootPath.trim(), c.packageStartCommand);
      },
    };
    const asked = new Set<LaunchNeed>();
    let decision = decideLaunch(input);
    while (decision.kind === "needs") {
      const { need } = decision;
      if (asked.has(need)) throw new Error(`The launch asked twice for ${need}.`);
      asked.add(need);
      await answer[need]();
      if (life.disposed) return;
      decision = decideLaunch(input);
    }
    if (decision.kind === "needsFolder") {
      write(NEEDS_FOLDER);
      watchLayout();
      return;
    }
    if (decision.kind === "awaitingTask") {
      // Broken at spaces: the emulator would wrap it at its edge, mid-word.
      write(wrapWords(V4_READY, term.cols));
      watchLayout((cols) => wrapWords(V4_READY, cols));
      return;
    }
    if (decision.kind === "refused") throw new Error(decision.message);
    const { program, args, env, cwd, command, notice: devNotice, byokAgent } = decision.launch;
    v4Task = decision.launch.v4Task;

    // The shell starts in the working folder: a folder name typed into the
    // shell would be read by its line editor, control characters and all. A folder that is gone
    // starts nothing: the session would begin in the home folder, and an agent would work there.
    let id: string;
    try {
      id = await c.ptySpawn({
        cwd,
        shell: program,
        args,
        cols: first.cols,
        rows: first.rows,
        env,
        textByokAgent: byokAgent,
        requireCwd: true,
        // The question before the app ends a program running here names the pane by it.
        title: pane.title,
      });
    } catch (reason) {
      const problem = failureText(reason);
      if (life.disposed || !term || !isFolderRefusal(problem)) throw reason;
      write(folderMissing(cwd, problem, term.cols));
      watchLayout((cols) => folderMissing(cwd, problem, cols));
      return;
    }
    if (life.disposed) {
      router.discard(id);
      void c.ptyKill(id).catch(() => {});
      return;
    }
    ptyId = id;
    // Read when the pane ends: a session abandoned before then is already gone.
    life.add(() => {
      if (!ptyId) return;
      const state = store.getState();
      if (registersMain && state.mainAgentPtyId === ptyId) {
        state.interruptRun(TERMINAL_RESTARTED);
        state.setMainAgentPtyId(null);
      }
      void c.ptyKill(ptyId).catch(() => {});
    });
    if (registersMain) store.getState().setMainAgentPtyId(id);
    write(devNotice);

    for (const ms of [400, 1_200]) {
      later(() => {
        if (!term) return;
        const size = fitWithMinimum(term);
        if (!sameSize(size, last)) void sendSize(size);
      }, ms);
    }

    const sessions = store.getState().activeSessions.filter((s) => s.paneId !== pane.id);
    store.getState().setActiveSessions([
      ...sessions,
      { paneId: pane.id, ptyId: id, role: pane.role, title: pane.title, isMain: pane.isMain, active: false },
    ]);

    activity = createActivityMarker(id, (pty, active) => store.getState().updateSessionActivity(pty, active), {
      setTimeout: (fn, ms) => deps.setTimeout(fn, ms),
      clearTimeout: (h) => deps.clearTimeout(h),
    });
    const marker = activity;
    life.add(() => marker.dispose());
    if (registersMain) {
      pipeline = createMainAgentPipeline({
        v4: isV4,
        handleDeckEvent: (e) => store.getState().handleDeckEvent(e),
        handleV4RuntimeEvent: (e) => store.getState().handleV4RuntimeEvent(e),
        recheckAuth: () => void store.getState().refreshAuth(true),
        activity,
      });
      const fed = pipeline;
      life.add(() => fed.dispose());
    }
    life.add(router.claim(id, { output, exit }));
    claimed = true;

    if (!(registersMain && isV4)) {
      const typing = term.onData((data) => {
        if (life.disposed || !ptyId) return;
        noteTyping();
        pacer?.userInput();
        void c.ptyWrite({ id: ptyId, data }).catch(() => {});
      });
      life.add(() => typing.dispose());
    }

    if (v4Task) {
      store.getState().handleDeckEvent(v4TaskStartEvent());
      await c.ptyWrite({ id, data: "\n" });
    } else if (command) {
      await settleWait(term, box, { stableMs: 200, capMs: 3_000, alive }, clock);
      if (life.disposed) return;
      await sendSize(fitWithMinimum(term));
      if (life.disposed) return;
      await c.ptyWrite({ id, data: command + "\n" });
    }
    if (life.disposed) return;

    watchLayout();
  };

  // A session that no handler took would run on unseen, its output held for
  // nobody: a start that fails before the claim ends it.
  const abandonUnclaimed = () => {
    if (!ptyId || claimed) return;
    const id = ptyId;
    ptyId = null;
    router.discard(id);
    void c.ptyKill(id).catch(() => {});
    const state = store.getState();
    if (registersMain && state.mainAgentPtyId === id) state.setMainAgentPtyId(null);
    const sessions = state.activeSessions;
    if (sessions.some((s) => s.ptyId === id)) state.setActiveSessions(sessions.filter((s) => s.ptyId !== id));
  };

  start().catch((reason) => {
    if (life.disposed) return;
    abandonUnclaimed();
    const message = failureText(reason);
    if (term) write(`${START_FAILED}${message}\r\n`);
    else showText(`Terminal failed to start: ${message}`);
  });

  return { tearDown: () => life.dispose() };
}

export interface XTermPaneProps {
  pane: PaneDefinition;
  workspace: WorkspaceDefinition;
  registersMainAgent?: boolean;
}

/** One terminal pane of the deck, bound to one session for each of its lives. */
export function XTermPane({ pane, workspace, registersMainAgent = false }: XTermPaneProps) {
  const store = useAppStoreApi<DeckRunStore>();
  const libraries = useLibraries();
  const { openTerminal, router, clock } = usePaneDeps();
  const cliPath = useAppStore((s) => s.quelmarisCliPath);
  const boxRef = useRef<HTMLDivElement>(null);
  const [failure, setFailure] = useState("");
  // The newest props for a start; only the values below restart the pane.
  const current = useRef({ pane, workspace });
  current.current = { pane, workspace };

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    setFailure("");
    const run = runPane(
      box,
      current.current.pane,
      current.current.workspace,
      registersMainAgent,
      {
        store,
        router,
        open: openTerminal ?? xtermOpener(libraries),
        commands,
        clock: clock ?? realClock,
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      },
      setFailure,
    );
    return () => run.tearDown();
  }, [pane.id, workspace.id, workspace.rootPath, workspace.updatedAt, cliPath, registersMainAgent, store, router, openTerminal, libraries, clock]);

  return (
    <div className="xterm-pane" data-pane-id={pane.id} data-role={pane.role}>
      <div className="xterm-pane__header">
        <span className="xterm-pane__title">{pane.isMain ? `★ ${shownName(pane.title)}` : shownName(pane.title)}</span>
        <span className="xterm-pane__keys" aria-hidden="true">
          {PANE_KEYS_HINT}
        </span>
        <span className="xterm-pane__role">{shownName(roleLabel(pane.role))}</span>
      </div>
      <div className="xterm-pane__box" ref={boxRef}>
        {failure ? <p className="xterm-pane__failure">{failure}</p> : null}
      </div>
    </div>
  );
}
