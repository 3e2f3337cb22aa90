import { requiredContext } from "./requiredContext";
import type { createTerminal } from "../lib/createTerminal";
import type { SplitView, SplitPane } from "../layout/SplitView";
import type { parseSource } from "../lib/parseSource";
import type { renderMarkdown } from "../widgets/markdown";

// The library bundles are loaded with the page (the entry document preloads
// them) and handed to the views that draw with them through one context, so
// that every page, including those of parts that land later, reaches the same
// instances and the build keeps one file per library.
export interface FrontEndLibraries {
  createTerminal: typeof createTerminal;
  SplitView: typeof SplitView;
  SplitPane: typeof SplitPane;
  parseSource: typeof parseSource;
  renderMarkdown: typeof renderMarkdown;
}

export const [LibrariesProvider, useLibraries] = requiredContext<FrontEndLibraries>("The front-end libraries are not loaded.");
