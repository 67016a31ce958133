// The messaging channels as the page names them, and the source line a bot message starts with.

const CHANNELS: Record<string, { label: string; displayName: string }> = {
  feishu: { label: '飞书机器人', displayName: '飞书' },
  dingtalk: { label: '钉钉机器人', displayName: '钉钉' },
  wecom: { label: '企业微信', displayName: '企业微信' },
};

const OTHER_CHANNEL = '外部渠道';

export function channelDisplayName(channel: unknown): string {
  return (typeof channel === 'string' && CHANNELS[channel]?.displayName) || OTHER_CHANNEL;
}

// "[来自钉钉]": the first line of a bot message's prompt.
export function channelSourceLine(channel: unknown): string {
  return `[来自${channelDisplayName(channel)}]`;
}

// Any spelling of a channel in a source line: its id, label or display name.
const SPELLINGS = new Map<string, string>(
  Object.entries(CHANNELS).flatMap(([id, names]) => [
    [id, names.displayName],
    [names.label, names.displayName],
    [names.displayName, names.displayName],
  ]),
);
const SOURCE_LINE = /^\[来自([^\]\n]*)\]/;

// A leading channel source line in its short form "[来自<display name>]", whatever it carried after the
// channel's name (the bot's name, a sender); other text is left as it is.
export function shortSourceLine(content: string): string {
  const match = SOURCE_LINE.exec(content);
  if (!match) return content;
  const inner = match[1].trim();
  const spelled = [...SPELLINGS.keys()]
    .sort((a, b) => b.length - a.length)
    .find((name) => inner.startsWith(name));
  if (!spelled) return content;
  return `[来自${SPELLINGS.get(spelled)}]` + content.slice(match[0].length);
}
