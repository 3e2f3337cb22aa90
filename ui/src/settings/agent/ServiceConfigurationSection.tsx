import { DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL, useAppStore } from "../../shell/store";

export function ServiceConfigurationSection({ hidden }: { hidden: boolean }) {
  const settings = useAppStore((s) => s.settings);
  const updateSettings = useAppStore((s) => s.updateSettings);
  const fields = [
    { key: "skyrelUrl", label: "Sky-Rel URL", value: settings.skyrelUrl, placeholder: DEFAULT_SKYREL_URL },
    { key: "templateUrl", label: "Template Service URL", value: settings.templateUrl, placeholder: DEFAULT_TEMPLATE_URL },
  ] as const;
  return (
    <section className="settings-section" hidden={hidden} aria-labelledby="service-configuration-title">
      <h3 id="service-configuration-title">Service configuration</h3>
      {fields.map((f) => (
        <label key={f.key} className="settings-row settings-row--stack">
          <span>{f.label}</span>
          <input
            type="url"
            spellCheck={false}
            value={f.value ?? ""}
            placeholder={f.placeholder}
            onChange={(e) => void updateSettings({ [f.key]: e.target.value })}
          />
        </label>
      ))}
      <p className="settings-hint">Sky-Rel requires a valid Quelmaris login. Template matching works without auth on the public service.</p>
    </section>
  );
}
