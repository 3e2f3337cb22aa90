import { failureText } from "./store";

/**
 * Runs a user's action with the busy flag raised and the message line cleared;
 * a failure's text goes to the line instead of escaping the click handler.
 */
export async function busyAction(
  action: () => Promise<unknown>,
  setBusy: (busy: boolean) => void,
  setMessage: (text: string) => void,
): Promise<void> {
  setBusy(true);
  setMessage("");
  try {
    await action();
  } catch (reason) {
    setMessage(failureText(reason));
  } finally {
    setBusy(false);
  }
}
