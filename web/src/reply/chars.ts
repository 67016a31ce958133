// Text lengths and cuts in characters (code points), so a character outside the basic plane counts once
// and is never split in half.

export function charCount(text: string): number {
  let count = 0;
  for (let index = 0; index < text.length; index++) {
    const unit = text.charCodeAt(index);
    if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) index++;
    }
    count++;
  }
  return count;
}

/** The first `limit` characters of a text. */
export function firstChars(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return Array.from(text).slice(0, Math.max(0, limit)).join('');
}

/** The last `limit` characters of a text. */
export function lastChars(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const chars = Array.from(text);
  return chars.slice(Math.max(0, chars.length - limit)).join('');
}
