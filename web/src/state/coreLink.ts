// Whether the program behind a page in a browser still runs. The page hears it from its bridge, which
// follows the program's event stream: a program that stopped is said at once, with what to do, instead of
// the connection the page last knew; so is a program started anew, whose page must be loaded again (its
// address, token included, stays valid), and an address that no longer takes the page's token.

import { watchCoreLink } from '../bridge';
import { CORE_KEY_REFUSED_TEXT, CORE_RESTARTED_TEXT as RESTARTED_TEXT } from '../bridge/errorText';
import { page, type CoreLink } from './pageState';

export const CORE_STOPPED_TEXT = 'Orvane电商助手程序已停止运行，本页面暂时无法使用。请重新启动程序，程序恢复后本页会提示刷新。';
export const CORE_REFUSED_TEXT = CORE_KEY_REFUSED_TEXT;
export const CORE_RESTARTED_TEXT = RESTARTED_TEXT;

/** The banner text for the program's state, or '' while it runs. */
export function coreLinkText(link: CoreLink): string {
  if (link === 'stopped') return CORE_STOPPED_TEXT;
  if (link === 'refused') return CORE_REFUSED_TEXT;
  if (link === 'restarted') return CORE_RESTARTED_TEXT;
  return '';
}

/** The account line while the program does not answer this page, or null while it runs. */
export function coreLinkStatusLine(link: CoreLink): string | null {
  if (link === 'stopped') return '程序未在运行';
  if (link === 'restarted') return '程序已重新启动，请刷新页面';
  if (link === 'refused') return '页面地址已失效';
  return null;
}

/** Follows the program behind the page into the page state; answers the function that stops. */
export function followCoreLink(): () => void {
  return watchCoreLink((coreLink) => page.set({ coreLink }));
}
