import { useAppStore } from "./store";

export function EcoShell() {
  const loading = useAppStore((s) => s.loading);
  if (loading) return <div className="app-loading">Opening your Quelmaris application…</div>;
  return <div className="eco-shell" />;
}
