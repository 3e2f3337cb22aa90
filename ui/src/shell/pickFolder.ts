import { open } from "./api";

/** What the chooser asks for: without a title the desktop names it after the application's id. */
export const PICK_FOLDER_TITLE = "Choose the project folder";

/** The native folder chooser; null when the user cancels. A dialog failure reaches the caller. */
export async function pickFolder(defaultPath?: string): Promise<string | null> {
  const answer = await open({
    directory: true,
    multiple: false,
    title: PICK_FOLDER_TITLE,
    ...(defaultPath ? { defaultPath } : {}),
  });
  return typeof answer === "string" ? answer : null;
}
