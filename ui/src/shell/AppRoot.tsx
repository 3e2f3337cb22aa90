import { useEffect } from "react";
import { useAppStore, useAppStoreApi } from "./store";
import { startAuthRecheck } from "./startup";
import { EcoShell } from "./EcoShell";

export function AppRoot() {
  const store = useAppStoreApi();
  const bootstrap = useAppStore((s) => s.bootstrap);
  useEffect(() => {
    // Both guard themselves, so strict mode's second effect run starts nothing new.
    void bootstrap();
    startAuthRecheck(store);
  }, [bootstrap, store]);
  return <EcoShell />;
}
