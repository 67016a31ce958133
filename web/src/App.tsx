import { useEffect } from 'react';
import { checkSessionAtStart, startSessionWatch, watchDeepLinks } from './account/session';
import { invokeCommand, isDesktopShell } from './bridge';
import { errorMessage } from './bridge/errorText';
import { startChannelDrain } from './channels/drain';
import { startTaskClaims } from './chat/claims';
import { followConversationChanges, followTasksTakenElsewhere, openConversation, setDocumentResumeHooks } from './chat/openConversation';
import { documentResumeHooks } from './chat/turns/document';
import { stopVisualTimers } from './chat/turns/visual/polls';
import { watchExperienceClaims } from './experience/collection';
import { currentExpert, forgetConversations, loadExperts } from './experts/experts';
import { Shell } from './layout/Shell';
import { followCoreLink } from './state/coreLink';
import { page, type ChannelBinding } from './state/pageState';
import { readKnowledgeSettings, readMemorySettings } from './state/settings';
import { useStore } from './state/store';
import { loadSwitches } from './state/switches';
import { loadDouStoreSwitch, managerExpertId, shop, startHourlySync } from './shop/douStore';

// What the page does once when it starts.
function startPage(): () => void {
  setDocumentResumeHooks(documentResumeHooks);
  page.set({ knowledgeSettings: readKnowledgeSettings(), memorySettings: readMemorySettings() });
  const desktop = isDesktopShell();
  if (desktop) {
    invokeCommand('acknowledge_update_startup').catch((error: unknown) =>
      console.warn('acknowledging the update start-up failed:', errorMessage(error)),
    );
  }
  const stopCoreLink = followCoreLink();
  // The turns this page runs are claimed before any opening asks which ones another page runs.
  const stopTaskClaims = startTaskClaims({ lost: followTasksTakenElsewhere });
  // What other pages store in the shown conversation shows here as it is stored.
  const stopConversationChanges = followConversationChanges();
  void loadExperts();
  if (desktop) {
    invokeCommand<{ name?: string; role?: string; status?: string }>('get_ecommerce_designer_profile')
      .then((profile) => page.set({ designerProfile: profile }))
      .catch(() => undefined);
    invokeCommand<ChannelBinding[]>('get_channel_bindings')
      .then((bindings) => page.set({ channelBindings: Array.isArray(bindings) ? bindings : [] }))
      .catch(() => undefined);
    void checkSessionAtStart();
  }
  let stopDeepLinks: (() => Promise<void>) | undefined;
  let ended = false;
  void watchDeepLinks().then((stop) => {
    if (ended) void stop?.();
    else stopDeepLinks = stop;
  });
  return () => {
    ended = true;
    stopCoreLink();
    stopTaskClaims();
    stopConversationChanges();
    void stopDeepLinks?.();
    stopVisualTimers();
  };
}

export function App() {
  const expertsLoaded = useStore(page, (state) => state.expertsLoaded);
  const identity = useStore(page, (state) => state.identity);
  const experts = useStore(page, (state) => state.experts);
  const activeId = useStore(page, (state) => state.activeExpertId);
  const shownId = expertsLoaded ? currentExpert().id : '';
  const bindingCount = useStore(page, (state) => state.channelBindings.length);
  const memorySettings = useStore(page, (state) => state.memorySettings);
  const managerId = useStore(page, (state) => managerExpertId(state.experts));
  const signedIn = useStore(page, (state) => state.account !== null);
  const douStoreOn = useStore(shop, (state) => state.douStoreOn);

  useEffect(() => startPage(), []);

  // The session watch runs while an account is signed in, once per user.
  useEffect(() => {
    if (!identity || !isDesktopShell()) return undefined;
    return startSessionWatch();
  }, [identity]);

  // The experience collection window is claimed at once and then hourly while the collection is on.
  useEffect(() => watchExperienceClaims(), []);

  // A change of user means other conversations.
  useEffect(() => {
    forgetConversations();
  }, [identity]);

  // The shown expert's switches and conversation follow the expert and the user.
  useEffect(() => {
    if (!shownId) return;
    const expert = currentExpert();
    void loadSwitches(expert);
    void openConversation(expert);
    page.set({ attachments: [], dragActive: false });
  }, [shownId, identity]);

  // The bots' messages are drained while any binding exists, afresh when what a bot turn reads changes.
  useEffect(() => {
    if (!isDesktopShell() || bindingCount === 0) return undefined;
    return startChannelDrain();
  }, [bindingCount, experts, identity, memorySettings, shownId]);

  // The workbench's Dou Store switch follows the first store-manager expert.
  useEffect(() => {
    void loadDouStoreSwitch(managerId);
  }, [managerId]);

  // The shops' hourly sync is checked at once and then every minute, afresh for each user and switch.
  useEffect(() => {
    if (!isDesktopShell() || !signedIn || !douStoreOn) return undefined;
    return startHourlySync();
  }, [identity, signedIn, douStoreOn]);

  void activeId;
  return <Shell />;
}
