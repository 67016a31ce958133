// The model's short summary of web-search results, delivered with the numbered sources.

import { findExpert } from '../../experts/experts';
import { firstChars, modelReplyText, webSearchReply, type WebSearchResult } from '../../reply';
import { runCloudChat } from './cloudChat';

export const WEB_SUMMARY_SYSTEM_PROMPT =
  '你负责把联网检索证据整理成简洁、可读、可核验的中文摘要。只能使用执行层提供的检索结果，不得补写未出现的事实。先用一小段直接回答检索问题，再列出 3 至 5 条最重要的要点；合计不超过 700 个汉字。要点使用 Markdown 短横线。不要输出标题、参考来源、链接、开场白或免责声明；来源由执行层单独展示。证据冲突或不足时在摘要中直接说明。';

const MAX_SOURCES = 8;

function sourceList(result: WebSearchResult | null | undefined): string {
  const sources = Array.isArray(result?.sources) ? result.sources.slice(0, MAX_SOURCES) : [];
  return sources
    .map((source, index) =>
      [
        '[S' + (index + 1) + '] ' + (source.title ?? ''),
        '发布方：' + (source.publisher || '未提供'),
        '摘要：' + firstChars(source.summary ?? '', 2400),
        '地址：' + (source.url ?? ''),
      ].join('\n'),
    )
    .join('\n\n');
}

export async function summarizeWebSearch(
  query: string,
  searchResult: WebSearchResult | null | undefined,
  taskId: string,
  expertId: string,
): Promise<string> {
  const answer = await runCloudChat({
    expertId,
    taskId,
    stepId: taskId + '-web-summary',
    request: {
      prompt: query,
      messages: [
        { role: 'system', content: WEB_SUMMARY_SYSTEM_PROMPT },
        {
          role: 'user',
          content:
            '检索问题：' +
            query +
            '\n\n百度搜索返回的聚合文本：' +
            firstChars(searchResult?.answer ?? '', 12_000) +
            '\n\n检索来源：' +
            sourceList(searchResult),
        },
      ],
      taskId: taskId + ':web-summary',
      extraPayload: { temperature: 0.1 },
    },
    memoryEnabled: false,
  });
  const summary = modelReplyText(answer);
  if (summary === '') throw new Error((findExpert(expertId)?.name ?? '') + '没有返回有效的搜索摘要。');
  return webSearchReply(searchResult, summary);
}
