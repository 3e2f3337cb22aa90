// The big libraries (the terminal emulator with its add-ons, the split view, the source parser,
// the markdown renderer) as the deck is handed them. Only the deck's views draw with them, so
// they load with the deck, not with the first screen.
import { createTerminal } from "../lib/createTerminal";
import { SplitView, SplitPane } from "../layout/SplitView";
import { parseSource } from "../lib/parseSource";
import { renderMarkdown } from "../widgets/markdown";
import type { FrontEndLibraries } from "../shell/libraries";

export const frontEndLibraries: FrontEndLibraries = { createTerminal, SplitView, SplitPane, parseSource, renderMarkdown };
