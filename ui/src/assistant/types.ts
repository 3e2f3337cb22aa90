export type AssistantRoute = "ostrel" | "byok";

export interface Asset {
  kind: string;
  url: string;
}

export interface Message {
  id: string;
  requestId: string;
  role: "user" | "assistant";
  content: string;
  status: string;
  progress: string;
  assets: Asset[];
}

export interface Conversation {
  id: string;
  title: string;
  route: string;
  workspaceId?: string | null;
  workspaceName: string;
  messages: Message[];
  updatedAt: number;
  owner: string;
}

export interface AssistantStatus {
  ostrelConnected: boolean;
  email: string | null;
  byokConfigured: boolean;
  byokModel: string;
}

export interface ByokTextStatus {
  hasApiKey: boolean;
  baseUrl: string;
  model: string;
  configPath?: string;
}
