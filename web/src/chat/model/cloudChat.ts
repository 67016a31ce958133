// The page's one way to ask the cloud model: every call goes through the core's gated `run_cloud_chat`
// with the model fixed here.

import { invokeCommand } from '../../bridge';
import { cloudUserId, findExpert } from '../../experts/experts';
import { isTemplateId } from '../../experts/templates';

export const CLOUD_CHAT_MODEL = 'gemini-3.8-flash';

export const INVALID_REQUEST_TEXT = 'Customer chat request is invalid.';
export const UNKNOWN_TEMPLATE_TEXT = 'Customer model selection requires a known employee template.';
export const MESSAGES_NOT_LIST_TEXT = 'Customer model messages must be an array.';

export type ContentPart = { type: 'text'; text: string } | { type: 'image_url'; image_url: { url: string } };

export type MessageContent = string | ContentPart[];

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: MessageContent;
}

export interface CloudChatRequest {
  model?: string;
  /** The user's request in plain text. */
  prompt: string;
  messages?: ChatMessage[];
  /** The idempotency key of the call: the task id, ":" and the call's purpose. */
  taskId?: string;
  extraPayload?: { temperature?: number; response_format?: object };
}

export interface CloudChatCall {
  expertId: string;
  taskId: string;
  stepId: string;
  request: CloudChatRequest;
  memoryEnabled: boolean;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Resolves to the answer of `run_cloud_chat`; refuses a malformed call before anything is sent.
export async function runCloudChat(call: CloudChatCall): Promise<unknown> {
  const request: unknown = call.request;
  if (!isPlainObject(request)) throw new Error(INVALID_REQUEST_TEXT);
  const expert = findExpert(call.expertId);
  if (!expert || !isTemplateId(expert.templateId)) throw new Error(UNKNOWN_TEMPLATE_TEXT);
  if (request.messages !== undefined && !Array.isArray(request.messages)) throw new Error(MESSAGES_NOT_LIST_TEXT);
  return invokeCommand('run_cloud_chat', {
    userId: cloudUserId(),
    expertId: call.expertId,
    taskId: call.taskId,
    stepId: call.stepId,
    request: { ...request, model: CLOUD_CHAT_MODEL },
    confirmed: false,
    memoryEnabled: call.memoryEnabled,
  });
}
