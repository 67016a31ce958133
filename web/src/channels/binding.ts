// The binding form's actions: which experts it can bind, saving a bot binding and removing it.

import { invokeCommand, isDesktopShell } from '../bridge';
import { transportErrorText } from '../bridge/errorText';
import { toStored } from '../experts/templates';
import type { PageExpert } from '../experts/types';
import { page, type ChannelBinding } from '../state/pageState';

export const DESKTOP_ONLY_TEXT = '机器人只能在Nuvra桌面软件中绑定。';
export const BIND_FAILED_PREFIX = '绑定失败：';
export const UNBIND_FAILED_PREFIX = '解绑失败：';

export interface BindingFields {
  botId: string;
  name: string;
  secret: string;
}

/**
 * The experts the form can give a bot: the shown expert, then every active store-manager expert. Store
 * managers stay out of the roster and answer only their bot's messages, so this form is the one place a
 * user reaches them.
 */
export function bindableExperts(experts: readonly PageExpert[], shown: PageExpert): PageExpert[] {
  const managers = experts.filter((expert) => expert.templateId === 'manager' && expert.lifecycle === 'active' && expert.id !== shown.id);
  return [shown, ...managers];
}

// The expert's binding in the page's list is replaced (or dropped when `binding` is null).
function replaceBinding(expertId: string, binding: ChannelBinding | null): void {
  page.set((state) => ({
    channelBindings: [...state.channelBindings.filter((item) => item.expertId !== expertId), ...(binding ? [binding] : [])],
  }));
}

/** Binds the expert's bot; resolves to "" when it is bound, else to the text the form shows. */
export async function saveBinding(expert: PageExpert, channel: string, fields: BindingFields): Promise<string> {
  if (!isDesktopShell()) return DESKTOP_ONLY_TEXT;
  try {
    // A store manager is never shown, so nothing has stored it yet; the core binds only stored experts.
    if (expert.templateId === 'manager') await invokeCommand('save_expert', { expert: toStored(expert) });
    const binding = await invokeCommand<ChannelBinding>('save_channel_binding', {
      request: {
        expertId: expert.id,
        channel,
        externalBotId: fields.botId.trim(),
        displayName: fields.name.trim(),
        secret: fields.secret,
      },
    });
    replaceBinding(expert.id, binding);
    return '';
  } catch (failure) {
    return BIND_FAILED_PREFIX + transportErrorText(failure);
  }
}

/** Removes the expert's bot; resolves to "" when it is gone, else to the text the form shows. */
export async function deleteBinding(expert: PageExpert): Promise<string> {
  if (!isDesktopShell()) return '';
  try {
    await invokeCommand('delete_channel_binding', { expertId: expert.id });
    replaceBinding(expert.id, null);
    return '';
  } catch (failure) {
    return UNBIND_FAILED_PREFIX + transportErrorText(failure);
  }
}
