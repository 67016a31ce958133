import { describe, expect, test } from 'vitest';
import { messageCopyText, stackImages } from './messageActions';

describe('copying a message', () => {
  test('images are stacked as wide as the widest, 16 px apart', () => {
    expect(stackImages([{ width: 300, height: 200 }])).toEqual({ width: 300, height: 200, tops: [0] });
    expect(
      stackImages([
        { width: 120, height: 80 },
        { width: 640, height: 10 },
        { width: 40, height: 30 },
      ]),
    ).toEqual({ width: 640, height: 152, tops: [0, 96, 122] });
  });

  test('attachments not yet named in the text are listed after a blank line', () => {
    const attachments = [{ name: 'a.png' }, { name: '报价.xlsx' }];
    expect(messageCopyText('看看这个', attachments)).toBe('看看这个\n\n【附件：a.png】\n【附件：报价.xlsx】');
    expect(messageCopyText('看看\n【本次附件：a.png】', attachments)).toBe('看看\n【本次附件：a.png】\n\n【附件：报价.xlsx】');
    expect(messageCopyText('  原文  ', [])).toBe('  原文  ');
  });
});
