import { useEffect, useState, type ReactNode } from "react";
import { openInBrowser } from "../shell/api";
import { getBundledCliStatus } from "../shell/commands";
import { failureText, useActiveWorkspace, useAppStore } from "../shell/store";
import { V4_PRESET_ID } from "../lib/presets";
import { FoldToggle } from "../widgets/FoldToggle";
import { SIGN_IN_FOLDED_KEY, useWindowFlag } from "./windowMemory";

/** An address at the end of the account message ("… Install from: https://…"). */
const TRAILING_URL = /^(.*?)(https:\/\/\S+)$/s;

/** Where the built-in installer lives in the Settings dialog. */
export const INSTALLER_SECTION = "updates";
export const INSTALLER_HEADING_ID = "agent-runtime-title";

/**
 * Window heights in which the whole notice would push the comfort prompt and the footer below the
 * window's edge (the least window is 960×600): there the notice starts folded.
 */
export const SHORT_WINDOW_QUERY = "(max-height: 660px)";

function useShortWindow(): boolean {
  const query = () =>
    typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(SHORT_WINDOW_QUERY) : null;
  const [short, setShort] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const list = query();
    if (!list) return undefined;
    const changed = () => setShort(list.matches);
    changed();
    list.addEventListener("change", changed);
    return () => list.removeEventListener("change", changed);
  }, []);
  return short;
}

/**
 * The sign-in bar above the panes while the agent account is signed out. `squeezed`: the deck's
 * rows have no room for the whole notice, which then folds as in a short window.
 */
export function AuthGate({ squeezed = false }: { squeezed?: boolean } = {}) {
  const auth = useAppStore((s) => s.auth);
  const authChecking = useAppStore((s) => s.authChecking);
  const startLogin = useAppStore((s) => s.startLogin);
  const refreshAuth = useAppStore((s) => s.refreshAuth);
  const setSettingsOpen = useAppStore((s) => s.setSettingsOpen);
  const workspace = useActiveWorkspace();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  // Once read, the notice folds to a single line; the window remembers it.
  const [keptFolded, toggleKeptFolded] = useWindowFlag(SIGN_IN_FOLDED_KEY);
  // A short window folds it by itself, for as long as it is short; that is not the user's choice,
  // so it is not kept, and the user may still unfold it there.
  const short = useShortWindow() || squeezed;
  const [openedWhileShort, setOpenedWhileShort] = useState(false);
  const folded = keptFolded || (short && !openedWhileShort);
  const toggleFolded = () => {
    if (!short) toggleKeptFolded();
    else if (!keptFolded) setOpenedWhileShort(!openedWhileShort);
    else {
      // Unfolded where it would fold by itself: the user wants it open here too.
      toggleKeptFolded();
      setOpenedWhileShort(true);
    }
  };

  // The Settings installer installs the agent this build packs; a build that packs none has only the
  // download page of the message to offer. Unknown (not yet asked, or the question failed): none.
  const [packsAgent, setPacksAgent] = useState(false);
  const askPacked = !auth.cliInstalled && !auth.authenticated;
  useEffect(() => {
    if (!askPacked) return undefined;
    let current = true;
    getBundledCliStatus()
      .then((status) => {
        if (current) setPacksAgent(typeof status?.version === "string" && status.version !== "");
      })
      .catch(() => {
        if (current) setPacksAgent(false);
      });
    return () => {
      current = false;
    };
  }, [askPacked]);

  if (auth.authenticated || workspace?.preset === V4_PRESET_ID) return null;

  const tone = !auth.cliInstalled ? "warn" : auth.hasToken ? "error" : "info";
  const text = note ?? (authChecking ? "Checking session…" : auth.message);

  const login = async () => {
    setBusy(true);
    try {
      setNote(await startLogin());
    } catch (reason) {
      setNote(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  // The download page opens in the desktop browser; the window itself never leaves the app.
  // Folded, the line is cut at the window's edge, and an address at its end would lie out of
  // sight (yet take the focus): the whole message is the link then, cut with it.
  const withLink = (message: string, whole: boolean): ReactNode => {
    const m = TRAILING_URL.exec(message);
    if (!m) return message;
    const url = m[2];
    const open = (e: { preventDefault(): void }) => {
      e.preventDefault();
      openInBrowser(url).catch((reason) => setNote(failureText(reason)));
    };
    if (whole) {
      return (
        <a className="auth-gate__whole-link" href={url} onClick={open}>
          {message}
        </a>
      );
    }
    return (
      <>
        {m[1]}
        <a href={url} onClick={open}>
          {url}
        </a>
      </>
    );
  };

  // The Settings dialog has the installer for the packed CLI: go to that block.
  const openInstaller = () => {
    setSettingsOpen(true, INSTALLER_SECTION);
    setTimeout(() => document.getElementById(INSTALLER_HEADING_ID)?.scrollIntoView({ block: "start" }), 60);
  };

  return (
    <section className={`auth-gate auth-gate--${tone}${folded ? " auth-gate--folded" : ""}`} aria-label="Agent sign-in">
      <div className="auth-gate__text" title={folded ? text : undefined}>
        <strong>Sign in required</strong>
        <span>{note === null && !authChecking ? withLink(text, folded) : text}</span>
      </div>
      <div className="auth-gate__actions">
        {/* Folded to one line, the notice keeps its own actions; the installer is one unfold away. */}
        {!auth.cliInstalled && packsAgent && !folded ? (
          <button type="button" className="auth-gate__install" onClick={openInstaller}>
            Install the CLI in Settings
          </button>
        ) : null}
        <button type="button" disabled={busy} onClick={() => void login()}>
          {busy ? "Opening login…" : "Login"}
        </button>
        <button type="button" onClick={() => void refreshAuth(true)}>
          Refresh status
        </button>
        <FoldToggle
          className="auth-gate__fold"
          label="Sign-in details"
          folded={folded}
          whenFolded={{ title: "Show the whole notice", glyph: "▾" }}
          whenOpen={{ title: "Fold to one line", glyph: "▴" }}
          onToggle={toggleFolded}
        />
      </div>
    </section>
  );
}
