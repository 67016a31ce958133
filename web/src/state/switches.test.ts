import { describe, expect, test } from 'vitest';
import { switchesFromGrants } from './switches';

describe('switches from tool grants', () => {
  test('without grant rows every capability is on, the Office and delete tools off, web search off for copywriters', () => {
    const visual = switchesFromGrants({ id: 'visual', templateId: 'visual' }, {});
    expect(visual).toMatchObject({ canvas: true, search: true, browser: true, files: true, docx: false, xlsx: false, deleteFiles: false, poster: true });
    const copywriter = switchesFromGrants({ id: 'copywriter', templateId: 'copywriter' }, {});
    expect(copywriter).toMatchObject({ search: false, hotTopics: true, docx: false });
    expect(copywriter.poster).toBeUndefined();
  });

  test('with grant rows a switch is on only when every one of its tools is granted', () => {
    const grants = { 'nuvra.canvas_job': true, 'filesystem.read': true, 'filesystem.write': false, 'office.docx.generate': true };
    const visual = switchesFromGrants({ id: 'visual-2', templateId: 'visual' }, grants);
    // A visual expert's canvas switch also needs the design tool.
    expect(visual).toMatchObject({ canvas: false, files: false, docx: true, browser: false });
    const legal = switchesFromGrants({ id: 'legal', templateId: 'legal' }, grants);
    expect(legal.canvas).toBe(true);
  });

  test('store operations and product selection count an absent grant as on; a copywriter never has web search', () => {
    const manager = switchesFromGrants({ id: 'manager', templateId: 'manager' }, { 'nuvra.store_manager.operations': false, 'api.read': true });
    expect(manager).toMatchObject({ storeOperations: false, productSelection: true, douStore: false });
    const copywriter = switchesFromGrants({ id: 'copywriter-1', templateId: 'copywriter' }, { 'nuvra.web_search': true });
    expect(copywriter.search).toBe(false);
  });
});
