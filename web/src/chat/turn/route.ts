// Routing a turn: the file inventory its router sees, the second pass over the complete inventory that
// a deletion may ask for, and the answer to a decision that is not ready.

import { saveChatMessage } from '../send';
import { buildFileInventory, type FileInventory } from '../inventory';
import type { PageMessage, ScopedAttachment } from '../../types/messages';
import type { Turn } from './context';

export const ZERO_MATCHES_TOO_EARLY_TEXT = '语义路由未读取完整文件库存就返回了零匹配结果。';
export const STILL_NEEDS_INVENTORY_TEXT = '语义路由在获得完整文件库存后仍未返回删除目标。';

// The decision fields the inventory steps read; every router's decision has them.
export interface InventoryDecision {
  needsFileInventory?: boolean | null;
  deleteNoMatches?: boolean | null;
}

// Calls the handler's route command with an inventory; `complete` is its `fileInventoryComplete`.
export type RouteCall<D> = (inventory: FileInventory, complete: boolean) => Promise<D>;

export interface Routed<D> {
  decision: D;
  inventory: FileInventory;
  // True when the decision was made over the complete inventory.
  complete: boolean;
}

// Inventory re-route: a first decision may not report zero matches; one that needs the complete
// inventory gets it and is routed once more, and must then name its targets.
export async function inventoryReroute<D extends InventoryDecision>(
  first: Routed<D>,
  candidates: ScopedAttachment[],
  route: RouteCall<D>,
): Promise<Routed<D>> {
  if (first.decision.deleteNoMatches === true) throw new Error(ZERO_MATCHES_TOO_EARLY_TEXT);
  if (first.decision.needsFileInventory !== true) return first;
  const inventory = await buildFileInventory(candidates, true);
  const decision = await route(inventory, true);
  if (decision.needsFileInventory === true) throw new Error(STILL_NEEDS_INVENTORY_TEXT);
  return { decision, inventory, complete: true };
}

// File inventory, route and inventory re-route over the same candidates.
export async function routeTurn<D extends InventoryDecision>(candidates: ScopedAttachment[], route: RouteCall<D>): Promise<Routed<D>> {
  const inventory = await buildFileInventory(candidates, false);
  const decision = await route(inventory, false);
  return inventoryReroute({ decision, inventory, complete: false }, candidates, route);
}

// Clarification: a decision that is not ready is answered with its reply (else the handler's default),
// and the turn ends without an outcome record. Resolves to the saved answer, or null for a ready decision.
export async function answerClarification(
  turn: Turn,
  decision: { ready?: boolean | null; reply?: string | null },
  defaultReply: string,
): Promise<PageMessage | null> {
  if (decision.ready !== false) return null;
  const reply = decision.reply?.trim() ? decision.reply : defaultReply;
  return saveChatMessage('assistant', reply, { taskId: turn.taskId, expertId: turn.expert.id });
}
