import { describe, expect, it } from 'vitest';
import { normalizeUpdateChannel } from '../state/settings';
import {
  checkMessage,
  confirmationText,
  isBusy,
  mib,
  panelButtons,
  progressBar,
  statusEffect,
  statusLine,
  type PanelView,
} from './updatePanel';

const idle: PanelView = {
  packageType: 'client',
  sourceRoot: '',
  release: null,
  downloaded: false,
  working: false,
  installing: false,
  polling: false,
  status: null,
  message: '可更新至 1.5.0',
};

describe('update panel status line', () => {
  it.each([
    [{ status: { phase: 'install-check' } }, '正在校验安装包…'],
    [{ status: { phase: 'unpacking', received: 3, total: 9 } }, '正在解包校验：3 / 9 个文件'],
    [{ status: { phase: 'unpacking' } }, '正在解包校验：0 / 0 个文件'],
    [{ status: { phase: 'inspecting', received: 1, total: 2 } }, '正在检查原程序：1 / 2 个文件'],
    [{ status: { phase: 'installer-start' }, installing: true }, '正在启动安装器并检查权限…'],
    [{ status: { phase: 'restarting' } }, '准备完成，软件将自动关闭并重新打开…'],
    [{ status: { phase: 'downloading' }, installing: true }, '正在准备自动安装…'],
    [{ status: { phase: 'claiming' } }, '正在领取云端更新包…'],
    [{ status: { phase: 'downloading', received: 1572864, total: 10485760 } }, '正在下载：1.5 / 10.0 MiB'],
    [{ status: { phase: 'verifying' }, working: true }, '下载完成，正在校验签名包…'],
    [{ status: { phase: 'ready' }, working: true }, '正在检查更新…'],
    [{ status: { phase: 'failed' } }, '可更新至 1.5.0'],
  ] as const)('%j reads %s', (change, text) => {
    expect(statusLine({ ...idle, ...change })).toBe(text);
  });

  it('formats MiB to one decimal', () => {
    expect(mib(0)).toBe('0.0');
    expect(mib(undefined)).toBe('0.0');
    expect(mib(1024 * 1024 * 2.26)).toBe('2.3');
  });
});

describe('a download status', () => {
  it.each([
    [{ phase: 'ready', received: 5, total: 5 }, { downloaded: true, message: '更新包已下载并校验。' }],
    [{ phase: 'install-failed', error: '仅支持 Windows 客户端更新。' }, { downloaded: true, error: '仅支持 Windows 客户端更新。' }],
    [{ phase: 'failed', error: null }, { error: '更新失败，请重试同一版本。' }],
    [{ phase: 'downloading', received: 1, total: 5 }, { error: '' }],
    [{ phase: 'idle', received: 0, total: 5 }, {}],
  ])('%j changes %j', (status, effect) => {
    expect(statusEffect(status)).toEqual(effect);
  });

  it('keeps the panel busy in an active phase, while working or while polling', () => {
    expect(isBusy(idle)).toBe(false);
    expect(isBusy({ ...idle, status: { phase: 'unpacking' } })).toBe(true);
    expect(isBusy({ ...idle, status: { phase: 'install-failed' } })).toBe(false);
    expect(isBusy({ ...idle, polling: true })).toBe(true);
  });

  it('shows a bar for downloading, and for preparing with files to count', () => {
    expect(progressBar({ phase: 'downloading', received: 2, total: 8 })).toEqual({ label: '更新包下载进度', value: 2, max: 8 });
    expect(progressBar({ phase: 'inspecting', received: 1, total: 4 })?.label).toBe('安装准备进度');
    expect(progressBar({ phase: 'unpacking', received: 0, total: 0 })).toBeNull();
    expect(progressBar({ phase: 'ready' })).toBeNull();
  });
});

describe('buttons and texts', () => {
  const release = { releaseId: 'r1', version: '1.5.0' };
  it.each([
    ['client without a release', idle, ['检查更新']],
    ['client release to fetch', { ...idle, release }, ['检查更新', '立即更新']],
    ['client release fetched', { ...idle, release, downloaded: true }, ['检查更新', '立即安装']],
    ['source release to fetch', { ...idle, packageType: 'website-source', sourceRoot: '/s', release }, ['检查更新', '下载更新']],
    ['source release fetched', { ...idle, packageType: 'assistant-source', sourceRoot: '/s', release, downloaded: true }, ['检查更新', '确认更新源码']],
  ] as const)('%s', (_name, view, labels) => {
    expect(panelButtons(view).map((button) => button.label)).toEqual(labels);
  });

  it('disables every button while busy, and the check for a blank source root', () => {
    expect(panelButtons({ ...idle, release, working: true }).every((button) => button.disabled)).toBe(true);
    expect(panelButtons({ ...idle, packageType: 'website-source', sourceRoot: '  ' })[0].disabled).toBe(true);
    expect(panelButtons({ ...idle, release, downloaded: true }).find((button) => button.kind === 'install')?.primary).toBe(true);
  });

  it('asks before patching a source tree with the counts by action', () => {
    const files = [
      { path: 'a', action: 'add' },
      { path: 'b', action: 'modify' },
      { path: 'c', action: 'modify' },
      { path: 'd', action: 'delete' },
      { path: 'e', action: 'delete' },
      { path: 'f', action: 'delete' },
    ];
    expect(confirmationText('/srv/site', { releaseId: 'r', version: '1.5.0', source: { files } })).toBe(
      '更新 /srv/site？新增 1、修改 2、删除 3 个文件。客户自改冲突时停止。',
    );
  });

  it('words the check result', () => {
    expect(checkMessage({ currentVersion: '1.4.0', configured: true, release })).toBe('可更新至 1.5.0');
    expect(checkMessage({ currentVersion: '1.4.0', configured: true, release: null })).toBe('暂无可用更新。');
    expect(checkMessage({ currentVersion: '1.4.0', configured: false, release: null })).toBe('尚未配置更新源。');
  });

  it('replaces a stored channel outside the two by the configured one', () => {
    expect(normalizeUpdateChannel('beta', 'preview')).toBe('preview');
    expect(normalizeUpdateChannel('beta', 'nightly')).toBe('stable');
    expect(normalizeUpdateChannel('preview', 'stable')).toBe('preview');
  });
});
