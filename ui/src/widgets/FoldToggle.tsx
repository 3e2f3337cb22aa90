/** What a fold button shows in each state: its tooltip and its glyph. */
export interface FoldFace {
  title: string;
  glyph: string;
}

export interface FoldToggleProps {
  className: string;
  /** The accessible name: what the button folds. */
  label: string;
  folded: boolean;
  /** The id of the part it folds, when that part is in the page. */
  controls?: string;
  /** The face while folded (it offers to show) and while open (it offers to hide). */
  whenFolded: FoldFace;
  whenOpen: FoldFace;
  onToggle(): void;
}

/** A button that folds a part of the page away and back, telling its state to assistive technology. */
export function FoldToggle({ className, label, folded, controls, whenFolded, whenOpen, onToggle }: FoldToggleProps) {
  const face = folded ? whenFolded : whenOpen;
  return (
    <button
      type="button"
      className={className}
      aria-label={label}
      aria-expanded={!folded}
      aria-controls={controls}
      title={face.title}
      onClick={onToggle}
    >
      <span aria-hidden="true">{face.glyph}</span>
    </button>
  );
}
