// The model's choice among the Douyin hot topics the cloud returned, read back into the candidate reply.
// The model answers with a table keyed "T1", "T2", … and a structured selection line; the rows are read
// leniently, both must agree, and title, rank and heat always come from the cloud's own list, so the
// model can choose a topic but never rename or invent one.

export const NO_SELECTION_LINE_TEXT = '热点筛选未返回结构化话题编号。';
export const SELECTION_COUNT_TEXT = '热点筛选数量无效。';
export const UNKNOWN_KEY_TEXT = '热点筛选引用了不存在的话题。';
export const REPEATED_KEY_TEXT = '热点筛选返回重复编号。';
export const NO_ROWS_TEXT = '模型没有返回可校验的话题分析，未用原始列表代替语义选择。';
export const TABLE_MISMATCH_TEXT = '话题表格与语义选择编号不一致。';
export const DEFAULT_RELEVANCE = '场景相关';
export const DEFAULT_RISK = '发布前核验事实与平台合规要求';
export const NO_DATA_DATE = '上游未提供';
export const CHOOSE_TOPIC_TEXT = '请从候选中选择一个具体热点；选定后我再继续制作图文、视频或脚本。';

const SELECTION_PREFIX = 'TOPIC_SELECTION_JSON:';
const MAX_SELECTED = 20;

export type CloudTopic = Record<string, unknown>;

export interface HotTopicSearchResult {
  dataDate?: string | null;
  topics?: CloudTopic[] | null;
}

interface TopicRow {
  id: string;
  topic: string;
  rank: string;
  score: string;
  relevance: string;
  angle: string;
  risk: string;
  videos: string;
}

/** The first of the fields that holds a value, as trimmed text; "" when none does. */
export function firstField(topic: CloudTopic, fields: readonly string[]): string {
  for (const field of fields) {
    const value = topic[field];
    if (typeof value === 'string' && value.trim() !== '') return value.trim();
    if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  }
  return '';
}

export const TITLE_FIELDS = ['title', 'topicName', 'topic_name', 'name', 'word'] as const;

/** The chosen topics as zero-based positions in the cloud's list, in the order of the selection line. */
export function hotTopicSelection(reply: string, topics: readonly CloudTopic[]): number[] {
  const line = reply.split(/\r?\n/).find((candidate) => candidate.trim().startsWith(SELECTION_PREFIX));
  if (line === undefined) throw new Error(NO_SELECTION_LINE_TEXT);
  const keys: unknown = JSON.parse(line.slice(line.indexOf(':') + 1));
  if (!Array.isArray(keys) || keys.length < 1 || keys.length > MAX_SELECTED) throw new Error(SELECTION_COUNT_TEXT);
  const positions: number[] = [];
  for (const key of keys) {
    const match = typeof key === 'string' ? /^T([1-9]\d*)$/.exec(key) : null;
    const position = match ? Number(match[1]) - 1 : -1;
    if (position < 0 || position >= topics.length) throw new Error(UNKNOWN_KEY_TEXT);
    if (positions.includes(position)) throw new Error(REPEATED_KEY_TEXT);
    positions.push(position);
  }
  return positions;
}

// A line as the rows are read from it: no zero-width characters or bold marks, no quote mark or bullet in
// front, full-width colon, bar and brackets as ASCII.
function cleanLine(line: string): string {
  return line
    .replace(/[\u200B-\u200D\uFEFF]/g, '')
    .replaceAll('**', '')
    .trimStart()
    .replace(/^>\s*/, '')
    .replace(/^[-*•●]\s*/, '')
    .replaceAll('：', ':')
    .replaceAll('｜', '|')
    .replaceAll('（', '(')
    .replaceAll('）', ')')
    .trim();
}

const KEY = String.raw`(?<![A-Za-z0-9"])(?:\d+[.、)]\s*)?[\[【(]?\s*(T\d+)\s*[\]】)]?`;
const TOPIC_LINE = new RegExp(String.raw`^${KEY}\s*\|?\s*原始话题\s*:\s*(.*)$`, 'i');
const KEYED_LINE = new RegExp(String.raw`^${KEY}\s*[|\-:]?\s*(\S.*)$`, 'i');
const KEY_MENTION = new RegExp(String.raw`${KEY}\s*[|\-:]?\s*([^\n|]+)`, 'gi');
const INLINE_RANK = /排名\s*:\s*([\d,]+)/;
const INLINE_SCORE = /热度分\s*:\s*([\d,]+(?:\.\d+)?)/;
const NOT_A_TOPIC = /^(排名|热度分|相关性|趋势判断|风险)/;

function row(id: string, topic: string, fields: Partial<TopicRow> = {}): TopicRow {
  return { id: id.toUpperCase(), topic: topic.trim(), rank: '', score: '', relevance: DEFAULT_RELEVANCE, angle: '', risk: '', videos: '', ...fields };
}

function fullRow(cells: readonly string[]): TopicRow {
  return row(cells[0]!, cells[1]!, {
    rank: cells[2]!,
    score: cells[3]!,
    relevance: cells[4] || DEFAULT_RELEVANCE,
    angle: cells[5]!,
    risk: cells[6] ?? '',
    videos: cells[7] ?? '',
  });
}

// Fills the field that a line of its own names on the open row; other lines change nothing.
function fillField(open: TopicRow, line: string): void {
  let match = /^排名\s*:\s*([\d,]+)/.exec(line);
  if (match) {
    open.rank = match[1]!;
    return;
  }
  match = /^热度分\s*:\s*([\d,]+(?:\.\d+)?)/.exec(line);
  if (match) {
    open.score = match[1]!;
    return;
  }
  match = /^(?:相关性(?:判断)?|语义层级)\s*:\s*(.*)$/.exec(line);
  if (match) {
    open.relevance = match[1]!.trim() || DEFAULT_RELEVANCE;
    return;
  }
  match = /^(?:可用创作切入点|创作切入点|可用于.*?的切入点)\s*:\s*(.*)$/.exec(line);
  if (match) open.angle = match[1]!.trim();
}

function parseRows(reply: string): TopicRow[] {
  const rows: TopicRow[] = [];
  let open: TopicRow | null = null;
  const close = () => {
    if (open && open.id && open.topic) rows.push(open);
    open = null;
  };
  const lines = reply.split(/\r?\n/).map(cleanLine);
  for (const line of lines) {
    if (line.length >= 2 && line.startsWith('|') && line.endsWith('|')) {
      const cells = line.slice(1, -1).split(/(?<!\\)\|/).map((cell) => cell.replaceAll('\\|', '|').trim());
      if (/^T\d+$/i.test(cells[0]!) && cells.length >= 6) {
        close();
        rows.push(fullRow(cells));
      }
      continue;
    }
    const tabbed = line.split('\t').map((cell) => cell.trim());
    if (tabbed.length >= 6 && /^T\d+$/i.test(tabbed[0]!)) {
      close();
      rows.push(fullRow(tabbed));
      continue;
    }
    let match = TOPIC_LINE.exec(line);
    if (match) {
      close();
      const rest = match[2]!;
      const cut = rest.search(/\s*(排名|热度分)\s*:/);
      open = row(match[1]!, cut >= 0 ? rest.slice(0, cut) : rest, {
        rank: INLINE_RANK.exec(rest)?.[1] ?? '',
        score: INLINE_SCORE.exec(rest)?.[1] ?? '',
      });
      continue;
    }
    match = KEYED_LINE.exec(line);
    if (match) {
      close();
      open = row(match[1]!, match[2]!);
      continue;
    }
    if (open) fillField(open, line);
  }
  close();
  if (rows.length > 0) return rows;

  // No row anywhere: any key followed by a text that is not one of the analysis fields.
  const seen = new Set<string>();
  const text = lines.filter((line) => !line.startsWith(SELECTION_PREFIX)).join('\n');
  for (const mention of text.matchAll(KEY_MENTION)) {
    const id = mention[1]!.toUpperCase();
    const topic = mention[2]!.trim();
    if (seen.has(id) || topic === '' || NOT_A_TOPIC.test(topic)) continue;
    seen.add(id);
    rows.push(row(id, topic));
  }
  return rows;
}

// One value of the shown text: a run of bars and line breaks becomes one space when it breaks the line,
// else one escaped bar.
function shownValue(value: string): string {
  return value.replace(/[|\r\n]+/g, (run) => (/[\r\n]/.test(run) ? ' ' : '\\|')).trim();
}

/** The chosen topics as the reply shows them, in the order of the selection line. */
export function hotTopicTable(reply: string, topics: readonly CloudTopic[]): string {
  const positions = hotTopicSelection(reply, topics);
  const rows = parseRows(reply);
  if (rows.length === 0) throw new Error(NO_ROWS_TEXT);
  const blocks: string[] = [];
  for (const position of positions) {
    const key = 'T' + (position + 1);
    const matching = rows.filter((candidate) => candidate.id === key);
    if (matching.length !== 1) throw new Error(TABLE_MISMATCH_TEXT);
    const chosen = { ...matching[0]! };
    const cloud = topics[position]!;
    chosen.topic = firstField(cloud, TITLE_FIELDS) || chosen.topic;
    chosen.rank = firstField(cloud, ['rank', 'rankNo']) || String(position + 1);
    chosen.score = firstField(cloud, ['hot', 'index', 'score']) || '未提供';
    blocks.push(
      [
        '# 话题 ' + key,
        '**' + shownValue(chosen.topic) + '**',
        '排名：' + shownValue(chosen.rank) + ' · 热度：' + shownValue(chosen.score) + ' · ' + shownValue(chosen.relevance),
        '创作切入点：' + shownValue(chosen.angle),
        '风险：' + (shownValue(chosen.risk) || DEFAULT_RISK),
      ].join('\n'),
    );
  }
  return blocks.join('\n\n');
}

/** The assistant's reply listing the chosen candidates with the data date of the search. */
export function hotTopicCandidatesReply(result: HotTopicSearchResult, reply: string): string {
  const date = result.dataDate?.trim() || NO_DATA_DATE;
  return (
    '热点候选（来源：Nuvra网站抖音创作热门话题；数据日期：' + date + '）\n' +
    hotTopicTable(reply, result.topics ?? []) +
    '\n\n' +
    CHOOSE_TOPIC_TEXT
  );
}
