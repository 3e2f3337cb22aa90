import { useEffect, useState } from "react";
import { invoke } from "./api";
import { QuelmarisLogo } from "../widgets/QuelmarisLogo";

export function AppRoot() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("app_version").then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main className="eco-page" data-page-focus="" tabIndex={-1}>
      <QuelmarisLogo size={72} />
      <h1>Quelmaris Drelvaunt</h1>
      <p>Version {version ?? "—"}</p>
    </main>
  );
}
