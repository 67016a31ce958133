import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fakeBridge';
import { initialPageState, page, runOf } from '../state/pageState';
import {
  cleanPastedText,
  dropInside,
  handleFileDrop,
  pasteIntoComposer,
  sizeRefusal,
  stageAttachments,
  stageFiles,
  stagingBody,
  type StagedComposerAttachment,
} from './staging';
import type { PageAttachment } from '../types/messages';

const staged = (path: string): StagedComposerAttachment => ({ path, name: path.slice(path.lastIndexOf('/') + 1), kind: 'file', mimeType: 'text/plain', sizeBytes: 3 });
const attachment = (path: string): PageAttachment => ({ id: path, kind: 'file', name: path, path, sizeBytes: 3, mimeType: 'text/plain' });
const file = (name: string, bytes = 3, type = 'text/plain') => new File([new Uint8Array(bytes)], name, { type });
// A file that claims a size without holding the bytes: reading it would be a fault.
const bigFile = (name: string, size: number) =>
  ({
    name,
    size,
    type: '',
    arrayBuffer: () => {
      throw new Error('read before the size check');
    },
  }) as unknown as File;

let bridge: FakeBridge;
let saved: number;

beforeEach(() => {
  saved = 0;
  bridge = installFakeBridge({
    save_chat_attachment: (args) => {
      const request = args.request as { name: string; mimeType: string; bytes: string };
      saved += 1;
      return { path: `/drafts/${saved}-${request.name}`, name: request.name, kind: 'file', mimeType: request.mimeType, sizeBytes: atob(request.bytes).length };
    },
  });
  page.set({ ...initialPageState(), activeExpertId: 'visual' });
});

afterEach(() => bridge.remove());

const stagedPaths = () => page.get().attachments.map((item) => item.path);
const shownError = () => runOf(page.get(), 'visual').error;

describe('staging', () => {
  test('a path already staged is not added twice, and no more than 10 are kept', () => {
    page.set({ attachments: [attachment('/drafts/a')] });
    stageAttachments([staged('/drafts/a'), staged('/drafts/b'), staged('/drafts/b')], 'visual');
    expect(stagedPaths()).toEqual(['/drafts/a', '/drafts/b']);
    stageAttachments(Array.from({ length: 12 }, (_, index) => staged(`/drafts/n${index}`)), 'visual');
    expect(stagedPaths()).toHaveLength(10);
    expect(stagedPaths().slice(0, 3)).toEqual(['/drafts/a', '/drafts/b', '/drafts/n0']);
  });

  test('8 staged and 5 picked: the first 2 are saved as Base64, one after another, staged together, and the 3 left out are counted', async () => {
    page.set({ attachments: Array.from({ length: 8 }, (_, index) => attachment(`/drafts/old${index}`)) });
    const content = new File([new Uint8Array([0, 255, 16])], '二.csv', { type: 'text/csv' });
    await stageFiles([file('一.txt', 2), content, file('三.txt'), file('四.txt'), file('五.txt')], 'visual');
    expect(bridge.argsOf('save_chat_attachment')).toEqual([
      { request: { name: '一.txt', mimeType: 'text/plain', bytes: 'AAA=' } },
      { request: { name: '二.csv', mimeType: 'text/csv', bytes: 'AP8Q' } },
    ]);
    expect(stagedPaths().slice(8)).toEqual(['/drafts/1-一.txt', '/drafts/2-二.csv']);
    expect(page.get().staging).toBe(false);
    expect(shownError()).toBe('每条消息最多添加 10 个附件，另有 3 个文件未添加');

    // Full: refused without a command.
    await stageFiles([file('六.txt')], 'visual');
    expect(shownError()).toBe('每条消息最多添加 10 个附件');
    expect(bridge.argsOf('save_chat_attachment')).toHaveLength(2);
  });

  test.each([
    ['a video above 100 MB', bigFile('口播.mp4', 104_857_601), '添加附件失败：单个附件必须小于 100MB（口播.mp4）'],
    ['an empty file', bigFile('空.txt', 0), '添加附件失败：文件为空（空.txt）'],
    ['an image above 20 MB', bigFile('主图.JPG', 20_971_521), '添加附件失败：图片必须小于 20MB（主图.JPG）'],
    ['an archive', bigFile('资料.zip', 5_242_880), '添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（资料.zip）'],
    ['a script of no size limit', bigFile('setup.sh', 10), '添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（setup.sh）'],
  ])('%s is refused by name before it is read, and the other file is still staged', async (_, refused, text) => {
    await stageFiles([file('说明.txt'), refused], 'visual');
    expect(shownError()).toBe(text);
    expect(bridge.argsOf('save_chat_attachment')).toHaveLength(1);
    expect(stagedPaths()).toEqual(['/drafts/1-说明.txt']);
  });

  test('a dropped folder is refused as a folder, reasons are grouped by kind, and the files that fit are staged', async () => {
    const folder = bigFile('资料夹', 4096);
    await stageFiles([folder, file('a.pdf'), bigFile('x.zip', 9), bigFile('空.md', 0), bigFile('y.exe', 9)], 'visual', (item) => item === folder);
    expect(stagedPaths()).toEqual(['/drafts/1-a.pdf']);
    expect(shownError()).toBe(
      '添加附件失败：仅支持拖入文件，不支持文件夹（资料夹）；添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（x.zip、y.exe）；添加附件失败：文件为空（空.md）',
    );
  });

  test.each([
    ['product.bmp', '', 'BMP'],
    ['扫描件.TIFF', '', 'TIFF'],
    ['IMG_0001.heic', 'image/heic', 'HEIC'],
    ['海报.psd', '', 'PSD'],
    ['favicon.ico', 'image/x-icon', 'ICO'],
    ['logo.svg', 'image/svg+xml', 'SVG'],
    ['动图.gif', 'image/gif', 'GIF'],
    // A picture format outside the table, known by the type the browser gives it.
    ['scan.pcx', 'image/x-pcx', 'PCX'],
  ])('%s is refused as a %s picture, not as a program', async (name, type, format) => {
    await stageFiles([file(name, 3, type)], 'visual');
    expect(shownError()).toBe(`添加附件失败：不支持 ${format} 图片；仅支持 PNG、JPG 和 WebP 图片（${name}）`);
    expect(bridge.argsOf('save_chat_attachment')).toEqual([]);
  });

  test('the limits themselves pass', () => {
    expect(sizeRefusal('a.mp4', 104_857_600)).toBeNull();
    expect(sizeRefusal('a.png', 20_971_520)).toBeNull();
    expect(sizeRefusal('a.txt', 20_971_521)).toBeNull();
  });

  test('a failing save is named with its reason and the others are still staged; outside the shell nothing is sent', async () => {
    bridge.handle('save_chat_attachment', (args) => {
      const request = args.request as { name: string };
      if (request.name === 'a.png') throw new Error('仅支持 PNG、JPG 和 WebP 图片');
      return staged(`/drafts/${request.name}`);
    });
    await stageFiles([file('a.png'), file('b.txt')], 'visual');
    expect(shownError()).toBe('添加附件失败：仅支持 PNG、JPG 和 WebP 图片（a.png）');
    expect(page.get()).toMatchObject({ staging: false });
    expect(stagedPaths()).toEqual(['/drafts/b.txt']);
    bridge.remove();
    await stageFiles([file('a.txt')], 'visual');
    expect(shownError()).toBe('请在Nuvra桌面软件中发送本地附件');
  });
});

describe('pasting', () => {
  test('attachment lines leave the text, blank runs shrink, and the rest is trimmed', () => {
    expect(cleanPastedText('  看看这个\n【附件：报价.xlsx】\n\n\n\n【本次附件：a.png、b.png】\n下一步 \n')).toBe('看看这个\n\n下一步');
    expect(cleanPastedText('【附件：不完整\n正文')).toBe('【附件：不完整\n正文');
  });

  function paste(files: File[], text: string) {
    let prevented = false;
    const event = {
      clipboardData: { files, getData: (type: string) => (type === 'text/plain' ? text : '') },
      preventDefault: () => void (prevented = true),
    };
    return { result: pasteIntoComposer(event, 'visual'), prevented: () => prevented };
  }

  test('a paste without files is left to the text field', () => {
    const { result, prevented } = paste([], '纯文本');
    expect(result).toBeNull();
    expect(prevented()).toBe(false);
    expect(page.get().composerText).toBe('');
  });

  test('a screenshot without a name is saved as 截图-<ms>-<n>.png, other nameless files as 附件-<n>; the text is appended', async () => {
    page.set({ composerText: '已有内容  \n' });
    const before = Date.now();
    const { result, prevented } = paste([file('', 2, 'image/png'), file('', 1, '')], '参考\n【附件：旧图.png】');
    expect(prevented()).toBe(true);
    expect(page.get().composerText).toBe('已有内容\n参考');
    await result;
    const [first, second] = bridge.argsOf('save_chat_attachment').map((args) => args.request as { name: string; mimeType: string });
    const match = /^截图-(\d+)-1\.png$/.exec(first!.name);
    expect(match && Number(match[1])).toBeGreaterThanOrEqual(before);
    expect(second).toBeUndefined();
    expect(shownError()).toBe('添加附件失败：不支持该附件类型；禁止发送可执行文件和脚本（附件-2）');
  });
});

describe('drops', () => {
  const box = { left: 100, top: 500, right: 700, bottom: 640 };

  test.each([
    [{ x: 800, y: 1100 }, 2, true],
    [{ x: 200, y: 1000 }, 2, true],
    [{ x: 1400, y: 1280 }, 2, true],
    [{ x: 1402, y: 1100 }, 2, false],
    [{ x: 600, y: 600 }, 2, false],
    [{ x: 600, y: 600 }, 1, true],
  ])('%j at pixel ratio %d lies inside: %s', (position, ratio, inside) => {
    expect(dropInside(position, ratio, box)).toBe(inside);
  });

  test('inside the composer the paths are staged by one command; outside, nothing is sent', async () => {
    bridge.handle('stage_chat_attachments', (args) => (args.paths as string[]).map((path) => staged(`/drafts${path}`)));
    await handleFileDrop({ kind: 'over', position: { x: 800, y: 1100 } }, () => box, 2);
    expect(page.get().dragActive).toBe(true);
    await handleFileDrop({ kind: 'drop', paths: ['/home/u/外面.txt'], position: { x: 100, y: 100 } }, () => box, 2);
    expect(bridge.calls).toEqual([]);
    expect(page.get().dragActive).toBe(false);
    page.set({ attachments: Array.from({ length: 9 }, (_, index) => attachment(`/drafts/old${index}`)) });
    await handleFileDrop({ kind: 'drop', paths: ['/home/u/a.txt', '/home/u/b.txt'], position: { x: 800, y: 1100 } }, () => box, 2);
    expect(bridge.argsOf('stage_chat_attachments')).toEqual([{ paths: ['/home/u/a.txt'] }]);
    expect(stagedPaths().slice(9)).toEqual(['/drafts/home/u/a.txt']);
    expect(shownError()).toBe('每条消息最多添加 10 个附件，另有 1 个文件未添加');
    // No composer box (another view): the drop is ignored.
    await handleFileDrop({ kind: 'drop', paths: ['/home/u/c.txt'], position: { x: 800, y: 1100 } }, () => null, 2);
    expect(bridge.argsOf('stage_chat_attachments')).toHaveLength(1);
  });

  test('a folder dropped with a file: the folder is refused with the core\'s reason and the file is staged', async () => {
    bridge.handle('stage_chat_attachments', (args) => {
      const [path] = args.paths as string[];
      if (path === '/home/u/资料') throw new Error('仅支持拖入文件，不支持文件夹');
      return [staged(`/drafts${path}`)];
    });
    await handleFileDrop({ kind: 'drop', paths: ['/home/u/资料', '/home/u/a.pdf'], position: { x: 800, y: 1100 } }, () => box, 2);
    expect(stagedPaths()).toEqual(['/drafts/home/u/a.pdf']);
    expect(shownError()).toBe('拖入附件失败：仅支持拖入文件，不支持文件夹（资料）');
  });

  test("the core's refusal of a dropped picture names its format; a program keeps the core's text; a program that is gone is said in Chinese", async () => {
    bridge.handle('stage_chat_attachments', (args) => {
      const [path] = args.paths as string[];
      if (path.endsWith('.txt')) throw new Error('the core did not answer: Failed to fetch');
      throw new Error('不支持该附件类型；禁止发送可执行文件和脚本');
    });
    await handleFileDrop({ kind: 'drop', paths: ['/home/u/商品.bmp', '/home/u/run.sh', '/home/u/a.txt'], position: { x: 800, y: 1100 } }, () => box, 2);
    expect(shownError()).toBe(
      '拖入附件失败：不支持 BMP 图片；仅支持 PNG、JPG 和 WebP 图片（商品.bmp）；拖入附件失败：不支持该附件类型；禁止发送可执行文件和脚本（run.sh）；' +
        '拖入附件失败：Orvane电商助手程序没有响应，可能已停止运行。请重新启动程序后刷新本页面。（a.txt）',
    );
  });
});

describe('the body of a staged file', () => {
  test('is ASCII text that reads back as the name, type and bytes, whatever the name and across slices', async () => {
    // Slices of 6 bytes over 20: four Base64 pieces joined, the last one padded.
    const bytes = new Uint8Array(20).map((_, index) => (index * 7919) % 251);
    for (const name of ['产品画册-复制.pdf', '🎉画册"引号"\\.pdf', 'tab\tand\u2028line.pdf', 'plain.pdf']) {
      const body = await stagingBody(new Blob([bytes]), name, 'application/pdf', 6);
      const text = await body.text();
      expect(/^[\x00-\x7f]*$/.test(text), name).toBe(true);
      const request = (JSON.parse(text) as { request: { name: string; mimeType: string; bytes: string } }).request;
      expect(request.name).toBe(name);
      expect(request.mimeType).toBe('application/pdf');
      expect(Uint8Array.from(atob(request.bytes), (c) => c.charCodeAt(0))).toEqual(bytes);
    }
  });
});
