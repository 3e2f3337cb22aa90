// First, before React's scheduler reads how to reach the next task.
import "./shell/immediate";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createTerminal } from "./lib/createTerminal";
import { SplitView, SplitPane } from "./layout/SplitView";
import { parseSource } from "./lib/parseSource";
import { renderMarkdown } from "./widgets/markdown";
import { LibrariesProvider, type FrontEndLibraries } from "./shell/libraries";
import { AppRoot } from "./shell/AppRoot";
import { ContributionsProvider } from "./shell/contributions";
import { appContributions } from "./app/contributions";
import "./app/store";
import "./styles/app.css";

const libraries: FrontEndLibraries = { createTerminal, SplitView, SplitPane, parseSource, renderMarkdown };

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <LibrariesProvider value={libraries}>
        <ContributionsProvider value={appContributions}>
          <AppRoot />
        </ContributionsProvider>
      </LibrariesProvider>
    </StrictMode>,
  );
}
