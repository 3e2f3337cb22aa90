import { useEffect, useId, useRef } from "react";
import { trapFocus } from "./focusTrap";
import "./confirm-dialog.css";

export interface ConfirmQuestion {
  title: string;
  text: string;
  confirmLabel: string;
}

export interface ConfirmDialogProps {
  /** The open question, or null for none. */
  question: ConfirmQuestion | null;
  onAnswer(confirmed: boolean): void;
}

/**
 * A modal question in the page: labelled by its title and described by its text, Tab kept inside,
 * Escape the same as Cancel. Cancel has the focus, so that a key pressed in passing keeps things
 * as they are.
 */
export function ConfirmDialog({ question, onAnswer }: ConfirmDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const textId = useId();
  const open = question !== null;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.showModal();
      cancelRef.current?.focus();
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);

  return (
    <dialog
      ref={ref}
      className="modal confirm-dialog"
      aria-labelledby={titleId}
      aria-describedby={textId}
      onCancel={(e) => {
        // Escape: answered here, so the dialog closes through its question like every answer.
        e.preventDefault();
        onAnswer(false);
      }}
      onKeyDown={(e) => {
        if (ref.current) trapFocus(e, ref.current);
      }}
    >
      {question ? (
        <>
          <h2 id={titleId} className="confirm-dialog__title">
            {question.title}
          </h2>
          <p id={textId} className="confirm-dialog__text">
            {question.text}
          </p>
          <div className="confirm-dialog__actions">
            <button type="button" ref={cancelRef} onClick={() => onAnswer(false)}>
              Cancel
            </button>
            <button type="button" className="confirm-dialog__confirm" onClick={() => onAnswer(true)}>
              {question.confirmLabel}
            </button>
          </div>
        </>
      ) : null}
    </dialog>
  );
}
