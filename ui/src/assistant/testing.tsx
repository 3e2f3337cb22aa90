import type { Conversation, Message } from "./types";

let n = 0;
const uuid = () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`;

export function message(role: Message["role"], content: string, overrides: Partial<Message> = {}): Message {
  return { id: uuid(), requestId: "r", role, content, status: "complete", progress: "Done", assets: [], ...overrides };
}

export function conversation(id: string, overrides: Partial<Conversation> = {}): Conversation {
  return {
    id,
    title: `Talk ${id}`,
    route: "byok",
    workspaceId: null,
    workspaceName: "",
    messages: [],
    updatedAt: 1,
    owner: "byok-local",
    ...overrides,
  };
}

export const ready = { ostrelConnected: true, email: "ada@example.test", byokConfigured: true, byokModel: "m" };
