import type { ReactNode } from "react";
import { ContributionsProvider } from "../shell/contributions";
import { appContributions } from "../app/contributions";

/** The application's pages, Settings blocks and tool tabs, as main.tsx hands them to the shell. */
export function AppParts({ children }: { children: ReactNode }) {
  return <ContributionsProvider value={appContributions}>{children}</ContributionsProvider>;
}
