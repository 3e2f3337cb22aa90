import "allotment/dist/style.css";
import { Allotment, type AllotmentProps } from "allotment";
import type { ReactNode } from "react";

export interface SplitViewProps extends Omit<AllotmentProps, "children"> {
  children: ReactNode;
}

/** The split-pane layout of the project deck. */
export function SplitView({ children, ...props }: SplitViewProps) {
  return <Allotment {...props}>{children}</Allotment>;
}

export const SplitPane = Allotment.Pane;
