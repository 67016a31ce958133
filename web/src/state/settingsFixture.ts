// For tests: the page as it is once it has read the experts' settings from a core that holds no grant
// rows for them (every switch at its table default) and one execution mode for all of them.

import type { PageExpert } from '../experts/types';
import type { ExecutionMode, PageState } from './pageState';
import { switchesFromGrants } from './switches';

export function settingsRead(experts: readonly PageExpert[], mode: ExecutionMode = 'auto'): Pick<PageState, 'switches' | 'executionModes'> {
  const switches: PageState['switches'] = {};
  const executionModes: PageState['executionModes'] = {};
  for (const expert of experts) {
    switches[expert.id] = switchesFromGrants(expert, null);
    executionModes[expert.id] = mode;
  }
  return { switches, executionModes };
}
