import type { ReactNode } from "react";
import "./eco.css";
import { shownName } from "../lib/text";

export function EcoPageHeading({ eyebrow, title, description }: { eyebrow: string; title: string; description: string }) {
  return (
    <div className="eco-page-heading">
      <p className="eco-eyebrow">{eyebrow}</p>
      <h1>{title}</h1>
      <p>{description}</p>
    </div>
  );
}

export interface EcoCardProps {
  icon: string;
  title: string;
  text: string;
  label: string;
  onClick: () => void;
}

export function EcoCard({ icon, title, text, label, onClick }: EcoCardProps) {
  return (
    <article className="eco-card">
      <span className="eco-card-icon">{icon}</span>
      <h2>{title}</h2>
      <p>{text}</p>
      <button type="button" onClick={onClick}>
        {label} <span aria-hidden="true">↗</span>
      </button>
    </article>
  );
}

export function EcoEmpty({ title, text, action, onClick }: { title: string; text: string; action: string; onClick: () => void }) {
  return (
    <section className="eco-panel eco-empty">
      <h2>{title}</h2>
      <p>{text}</p>
      <button type="button" className="eco-primary" onClick={onClick}>
        {action}
      </button>
    </section>
  );
}

export function statusLabel(value: string): string {
  return value.replace(/_/g, " ");
}

// A status comes from a job's or a service's own record: shown, its hidden characters are
// written out.
export function EcoStatus({ value }: { value: string }) {
  return <span className={`eco-status eco-status--${value}`}>{statusLabel(shownName(value))}</span>;
}

/**
 * The outermost element of a page: the shell focuses it (`data-page-focus`)
 * when the page becomes current.
 */
export function EcoPage({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <main className={className ? `eco-page ${className}` : "eco-page"} data-page-focus="" tabIndex={-1}>
      {children}
    </main>
  );
}
