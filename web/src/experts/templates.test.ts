import { describe, expect, test } from 'vitest';
import { mergeExperts, rosterOf } from './templates';
import type { StoredExpert } from './types';

const stored = (id: string, extra: Partial<StoredExpert> = {}): StoredExpert => ({
  id,
  name: `名字 ${id}`,
  role: '角色',
  description: '描述',
  avatarLabel: '',
  status: 'ready',
  ...extra,
});

describe('merging stored experts with the defaults', () => {
  test('a stored default keeps its place whatever its lifecycle; another of its template follows the six', () => {
    const list = mergeExperts([stored('legal-7', { lifecycle: 'active' }), stored('legal', { lifecycle: 'archived' })]);
    expect(list.map((expert) => [expert.id, expert.lifecycle])).toEqual([
      ['visual', 'active'],
      ['legal', 'archived'],
      ['manager', 'active'],
      ['finance', 'active'],
      ['copywriter', 'active'],
      ['document', 'active'],
      ['legal-7', 'active'],
    ]);
  });

  test('a single stored copywriter takes the default place with the default name', () => {
    const list = mergeExperts([stored('copywriter-1', { name: '我的文案' })]);
    expect(list[4]).toMatchObject({ id: 'copywriter-1', name: '自媒体文案专家', templateId: 'copywriter' });
    expect(list).toHaveLength(6);
  });

  test('an expert whose id and avatar match no template is a store manager and stays out of the roster', () => {
    const list = mergeExperts([stored('custom-1', { avatarLabel: '/x.png' })]);
    const custom = list.find((expert) => expert.id === 'custom-1');
    expect(custom?.templateId).toBe('manager');
    expect(rosterOf(list).map((expert) => expert.id)).toEqual(['visual', 'legal', 'finance', 'copywriter', 'document']);
  });

  test('the avatar path decides the template when the id has no template prefix; status "ready" reads online', () => {
    const [visual] = mergeExperts([stored('abc', { avatarLabel: '/employee-avatars/visual.png?v=2' })]).filter(
      (expert) => expert.id === 'abc',
    );
    expect(visual).toMatchObject({ templateId: 'visual', status: 'online', lifecycle: 'active' });
  });

  test('deleted experts stay in the list but leave the roster', () => {
    const list = mergeExperts([stored('document', { lifecycle: 'deleted' })]);
    expect(list.find((expert) => expert.id === 'document')?.lifecycle).toBe('deleted');
    expect(rosterOf(list).some((expert) => expert.id === 'document')).toBe(false);
  });
});
