import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

// jsdom has no modal dialogs; the real window checks focus and stacking.
if (typeof HTMLDialogElement !== "undefined" && !HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  delete window.__QD__;
});
