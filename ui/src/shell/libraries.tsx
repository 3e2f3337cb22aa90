import { createContext, useContext, type ReactNode } from "react";
import type { createTerminal } from "../terminal/createTerminal";
import type { SplitView, SplitPane } from "../layout/SplitView";
import type { parseSource } from "../codeplan/parseSource";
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

const LibrariesContext = createContext<FrontEndLibraries | null>(null);

export function LibrariesProvider({ value, children }: { value: FrontEndLibraries; children: ReactNode }) {
  return <LibrariesContext.Provider value={value}>{children}</LibrariesContext.Provider>;
}

export function useLibraries(): FrontEndLibraries {
  const libraries = useContext(LibrariesContext);
  if (!libraries) throw new Error("The front-end libraries are not loaded.");
  return libraries;
}
