import { createContext, useContext, type ReactNode } from "react";

/**
 * A context the application's root must provide: its provider, and a hook that
 * throws `missing` where a view is drawn outside it, instead of a silent default.
 */
export function requiredContext<T>(missing: string) {
  const Context = createContext<T | null>(null);
  function Provider({ value, children }: { value: T; children: ReactNode }) {
    return <Context.Provider value={value}>{children}</Context.Provider>;
  }
  function use(): T {
    const value = useContext(Context);
    if (!value) throw new Error(missing);
    return value;
  }
  return [Provider, use] as const;
}
