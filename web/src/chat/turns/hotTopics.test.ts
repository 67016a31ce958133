import { describe, expect, test } from 'vitest';
import {
  hotTopicCandidatesReply,
  hotTopicSelection,
  hotTopicTable,
  NO_ROWS_TEXT,
  NO_SELECTION_LINE_TEXT,
  REPEATED_KEY_TEXT,
  SELECTION_COUNT_TEXT,
  TABLE_MISMATCH_TEXT,
  UNKNOWN_KEY_TEXT,
} from './hotTopics';

const topics = [
  { title: '秋冬护手霜测评', rank: 1, hot: 98000 },
  { topicName: '办公室好物', rankNo: '7', index: '8.2万' },
  { name: '早八通勤妆' },
];
const many = Array.from({ length: 25 }, (_, index) => ({ title: `话题${index + 1}` }));

const HEADER = '| T编号 | 原始话题 | 排名 | 热度分 | 相关性 | 可用于创作的切入点 | 风险 |\n|---|---|:--:|---|---|---|---|';
const table = (...rows: string[]) => [HEADER, ...rows].join('\n');

describe('hotTopicSelection', () => {
  const keys = (list: string[]) => `表格略\nTOPIC_SELECTION_JSON: ${JSON.stringify(list)}`;
  test.each([
    ['21 keys', keys(Array.from({ length: 21 }, (_, index) => `T${index + 1}`)), many, SELECTION_COUNT_TEXT],
    ['no keys', keys([]), many, SELECTION_COUNT_TEXT],
    ['not a list', 'TOPIC_SELECTION_JSON: "T1"', many, SELECTION_COUNT_TEXT],
    ['a key past the list', keys(['T1', 'T4']), topics, UNKNOWN_KEY_TEXT],
    ['a lower-case key', keys(['t1']), topics, UNKNOWN_KEY_TEXT],
    ['a number for a key', 'TOPIC_SELECTION_JSON: [1]', topics, UNKNOWN_KEY_TEXT],
    ['a repeated key', keys(['T2', 'T1', 'T2']), topics, REPEATED_KEY_TEXT],
    ['no selection line', '| T1 | 秋冬护手霜测评 | 1 | 98000 | 强 | 切入 |', topics, NO_SELECTION_LINE_TEXT],
  ])('%s fails', (_name, reply, list, text) => {
    expect(() => hotTopicSelection(reply, list)).toThrow(text);
  });

  test('positions follow the line; the first line that starts with the prefix counts, and bad JSON fails as it comes', () => {
    expect(hotTopicSelection('  TOPIC_SELECTION_JSON: ["T3","T1"]\nTOPIC_SELECTION_JSON: ["T2"]', topics)).toEqual([2, 0]);
    expect(() => hotTopicSelection('TOPIC_SELECTION_JSON: [T1]', topics)).toThrow(SyntaxError);
  });
});

describe('hotTopicTable', () => {
  test('reworded topics show the cloud title, rank and heat; order follows the selection; defaults fill the gaps', () => {
    const reply = [
      table(
        '| T1 | 护手霜冬季必备 | 9 | 1 | 强相关 | 干燥场景 | 功效宣传 |',
        '| T2 | 打工人好物 | 3 | 2 |  | 工位收纳 |',
        '| T3 | 通勤 | 1 | 1 | 弱 | 略 | 无 |',
      ),
      'TOPIC_SELECTION_JSON: ["T2","T1"]',
    ].join('\n');
    expect(hotTopicTable(reply, topics)).toBe(
      [
        '# 话题 T2',
        '**办公室好物**',
        '排名：7 · 热度：8.2万 · 场景相关',
        '创作切入点：工位收纳',
        '风险：发布前核验事实与平台合规要求',
        '',
        '# 话题 T1',
        '**秋冬护手霜测评**',
        '排名：1 · 热度：98000 · 强相关',
        '创作切入点：干燥场景',
        '风险：功效宣传',
      ].join('\n'),
    );
    // A topic the cloud gives no rank or heat for: its position and "未提供".
    expect(hotTopicTable(table('| T3 | 通勤 | 1 | 1 | 弱 | 略 |') + '\nTOPIC_SELECTION_JSON: ["T3"]', topics)).toContain(
      '**早八通勤妆**\n排名：3 · 热度：未提供 · 弱',
    );
  });

  test.each([
    ['no T3 row', table('| T1 | a | 1 | 1 | 强 | x |'), TABLE_MISMATCH_TEXT],
    ['two T3 rows', table('| T3 | a | 1 | 1 | 强 | x |', '| t3 | b | 1 | 1 | 强 | y |'), TABLE_MISMATCH_TEXT],
    ['no rows at all', '以下是分析：没有合适话题。', NO_ROWS_TEXT],
  ])('%s fails', (_name, body, text) => {
    expect(() => hotTopicTable(body + '\nTOPIC_SELECTION_JSON: ["T3"]', topics)).toThrow(text);
  });

  test('a bar in a cloud title is escaped and a line break joins the line', () => {
    const cloud = [{ title: '左|右 ||对照' }, { title: '第一行\n|第二行' }];
    const reply = table('| T1 | x | 1 | 1 | 强 | a\\|b |', '| T2 | y | 2 | 2 | 强 | c |') + '\nTOPIC_SELECTION_JSON: ["T1","T2"]';
    const shown = hotTopicTable(reply, cloud);
    expect(shown).toContain('**左\\|右 \\|对照**');
    expect(shown).toContain('**第一行 第二行**');
    expect(shown).toContain('创作切入点：a\\|b');
  });

  test('a numbered list with bracketed keys and field lines gives the same rows as the table', () => {
    const listed = [
      '**1. 【T2】原始话题：打工人好物**',
      '- 排名：3',
      '- 热度分：12,000',
      '> 相关性判断：强相关',
      '可用于职场内容的切入点：工位收纳',
      '2、(T1) | 原始话题：护手霜 排名：1 热度分：98000',
      '● 语义层级：弱相关',
      '\u200b创作切入点：干燥场景',
      'TOPIC_SELECTION_JSON: ["T2","T1"]',
    ].join('\n');
    const tabled =
      table('| T2 | 打工人好物 | 3 | 12000 | 强相关 | 工位收纳 |', '| T1 | 护手霜 | 1 | 98000 | 弱相关 | 干燥场景 |') +
      '\nTOPIC_SELECTION_JSON: ["T2","T1"]';
    expect(hotTopicTable(listed, topics)).toBe(hotTopicTable(tabled, topics));
    const tabs = 'T2\t打工人好物\t3\t1\t强相关\t工位收纳\nT1\t护手霜\t1\t1\t弱相关\t干燥场景\nTOPIC_SELECTION_JSON: ["T2","T1"]';
    expect(hotTopicTable(tabs, topics)).toBe(hotTopicTable(tabled, topics));
  });

  test('without any row the keys named in the text become rows, analysis lines excepted', () => {
    const loose = '推荐 T1 护手霜方向 | 以及 T2：排名靠前 | T2 办公好物\nTOPIC_SELECTION_JSON: ["T1","T2"]';
    const shown = hotTopicTable(loose, topics);
    expect(shown).toContain('# 话题 T1\n**秋冬护手霜测评**');
    expect(shown).toContain('# 话题 T2\n**办公室好物**\n排名：7 · 热度：8.2万 · 场景相关');
  });
});

test('the candidate reply names the data date, else that upstream gave none', () => {
  const reply = table('| T1 | x | 1 | 1 | 强 | a |') + '\nTOPIC_SELECTION_JSON: ["T1"]';
  expect(hotTopicCandidatesReply({ dataDate: '2026-12-13', topics }, reply)).toBe(
    '热点候选（来源：Nuvra网站抖音创作热门话题；数据日期：2026-12-13）\n# 话题 T1\n**秋冬护手霜测评**\n排名：1 · 热度：98000 · 强\n创作切入点：a\n风险：发布前核验事实与平台合规要求\n\n请从候选中选择一个具体热点；选定后我再继续制作图文、视频或脚本。',
  );
  expect(hotTopicCandidatesReply({ dataDate: null, topics }, reply)).toMatch(/^热点候选（来源：Nuvra网站抖音创作热门话题；数据日期：上游未提供）\n/);
});
