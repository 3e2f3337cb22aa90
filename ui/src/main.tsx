// First, before React's scheduler reads how to reach the next task.
import "./shell/immediate";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./shell/AppRoot";
import { ContributionsProvider } from "./shell/contributions";
import { appStore } from "./shell/store";
import "./app/store";
import { lazyContributions, loadAllContributions } from "./app/lazyContributions";
import "./app/styles";
import { prepareStartScreen } from "./app/startScreen";

// How long after start-up has ended the parts the first screen left out start loading: they are
// there before a user reaches them as a rule, and their loading (a few hundred milliseconds of the
// page's thread on a loaded machine) keeps clear of the start screen's last answers and redraws.
const LOAD_REST_AFTER_MS = 3_000;

function loadRestOnceStarted() {
  const schedule = () => setTimeout(() => void loadAllContributions(), LOAD_REST_AFTER_MS);
  if (appStore.getState().bootstrapped) return schedule();
  const stop = appStore.subscribe((state) => {
    if (!state.bootstrapped) return;
    stop();
    schedule();
  });
}

const root = document.getElementById("root");
if (root) {
  // Before the first render: the start-up sequence and the shell's loaders find their answers in.
  prepareStartScreen();
  createRoot(root).render(
    <StrictMode>
      <ContributionsProvider value={lazyContributions}>
        <AppRoot />
      </ContributionsProvider>
    </StrictMode>,
  );
  loadRestOnceStarted();
}
