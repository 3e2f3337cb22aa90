import { useEffect } from "react";
import { useAppStore, useAppStoreApi } from "./store";
import { startAuthRecheck } from "./startup";
import { EcoShell } from "./EcoShell";
import { ptyRouter } from "./ptyEvents";

export function AppRoot() {
  const store = useAppStoreApi();
  const bootstrap = useAppStore((s) => s.bootstrap);
  useEffect(() => {
    // Both guard themselves, so strict mode's second effect run starts nothing new.
    void bootstrap();
    startAuthRecheck(store);
    // Terminal output may arrive before any pane exists; a page without the shell has none.
    ptyRouter.start().catch(() => {});
  }, [bootstrap, store]);
  return <EcoShell />;
}
