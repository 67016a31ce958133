import { useEffect, useRef, useState } from 'react';
import { invokeCommand, isDesktopShell, readAppVersion } from '../bridge';
import { transportErrorText } from '../bridge/errorText';
import type { UpdateChannel } from '../state/settings';
import {
  PACKAGE_TYPES,
  TEXTS,
  checkMessage,
  confirmationText,
  isBusy,
  isSource,
  panelButtons,
  progressBar,
  statusEffect,
  statusLine,
  type DownloadStatus,
  type PackageType,
  type PanelButton,
  type UpdateCheckResult,
  type UpdateConfigView,
  type UpdateRelease,
} from './updatePanel';

// The version-update panel: check the signed-in site for a client or source release, download and
// verify it, then install it or patch the source tree. A generation counter drops the results of
// operations and polls that a change of inputs (or closing the panel) has superseded.
export function UpdatePanel(props: { channel: UpdateChannel }) {
  const [packageType, setPackageType] = useState<PackageType>('client');
  const [sourceRoot, setSourceRoot] = useState('');
  const [currentVersion, setCurrentVersion] = useState('');
  const [release, setRelease] = useState<UpdateRelease | null>(null);
  const [downloaded, setDownloaded] = useState(false);
  const [working, setWorking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [status, setStatus] = useState<DownloadStatus | null>(null);
  const [polling, setPolling] = useState(false);
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  const [lastResult, setLastResult] = useState('');
  const generation = useRef(0);
  const operationRunning = useRef(false);

  const source = isSource(packageType);
  const rootArg = source ? sourceRoot : null;

  useEffect(() => {
    if (!isDesktopShell()) return;
    invokeCommand<string>('last_simple_update_result')
      .then((text) => setLastResult(typeof text === 'string' ? text : ''))
      .catch((failure: unknown) => setLastResult(transportErrorText(failure)));
  }, []);

  // Closing the panel supersedes whatever still runs.
  useEffect(
    () => () => {
      generation.current += 1;
    },
    [],
  );

  useEffect(() => {
    setCurrentVersion('');
    if (packageType !== 'client') return;
    let live = true;
    readAppVersion()
      .then((version) => live && setCurrentVersion(version))
      .catch(() => live && setCurrentVersion(TEXTS.unreadable));
    return () => {
      live = false;
    };
  }, [packageType, sourceRoot]);

  useEffect(() => {
    generation.current += 1;
    operationRunning.current = false;
    setWorking(false);
    setRelease(null);
    setDownloaded(false);
    setStatus(null);
    setMessage('');
    setError('');
  }, [packageType, sourceRoot, props.channel]);

  // The download status, every second while a release is on offer.
  const releaseId = release?.releaseId ?? '';
  useEffect(() => {
    if (!releaseId) return undefined;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      setPolling(true);
      invokeCommand<DownloadStatus>('get_simple_download_status', { releaseId, sourceRoot: rootArg })
        .then((next) => {
          if (stopped) return;
          setStatus(next);
          const effect = statusEffect(next);
          if (effect.downloaded) setDownloaded(true);
          if (effect.message !== undefined) setMessage(effect.message);
          if (effect.error !== undefined) setError(effect.error);
        })
        .catch((failure: unknown) => {
          if (stopped) return;
          setStatus(null);
          setError(transportErrorText(failure));
        })
        .finally(() => {
          if (stopped) return;
          setPolling(false);
          timer = setTimeout(poll, 1000);
        });
    };
    poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      setPolling(false);
    };
  }, [releaseId, packageType, sourceRoot, props.channel]);

  // Runs one operation at a time under the current generation.
  async function operate(body: (current: () => boolean) => Promise<void>): Promise<void> {
    if (operationRunning.current) return;
    operationRunning.current = true;
    const token = generation.current;
    const current = () => token === generation.current;
    setWorking(true);
    setError('');
    try {
      await body(current);
    } catch (failure) {
      if (current()) setError(transportErrorText(failure));
    } finally {
      if (current()) {
        setWorking(false);
        setInstalling(false);
        operationRunning.current = false;
      }
    }
  }

  const check = () =>
    operate(async (current) => {
      setRelease(null);
      setDownloaded(false);
      setStatus(null);
      const config = await invokeCommand<UpdateConfigView>('get_update_config');
      if (!current()) return;
      if (!config.enabled) {
        setMessage(TEXTS.notConfiguredContact);
        return;
      }
      if (config.schemaVersion !== 2) throw new Error(TEXTS.oldSchema);
      const result = await invokeCommand<UpdateCheckResult>('check_simple_update', {
        channel: props.channel,
        packageType,
        sourceRoot: rootArg,
      });
      if (!current()) return;
      setCurrentVersion(result.currentVersion);
      setRelease(result.release ?? null);
      setMessage(checkMessage(result));
    });

  const install = async (offered: UpdateRelease, current: () => boolean) => {
    if (current()) setInstalling(true);
    await invokeCommand('install_simple_update', { releaseId: offered.releaseId, confirmed: true });
  };

  const download = () =>
    operate(async (current) => {
      if (!release) return;
      const offered = release;
      await invokeCommand('download_simple_update', { releaseId: offered.releaseId, sourceRoot: rootArg });
      if (!current()) return;
      setDownloaded(true);
      setMessage(TEXTS.ready);
      if (!source) await install(offered, current);
    });

  const apply = () =>
    operate(async (current) => {
      if (!release) return;
      const offered = release;
      if (!source) {
        await install(offered, current);
        return;
      }
      if (!window.confirm(confirmationText(sourceRoot, offered))) return;
      const text = await invokeCommand<string>('apply_simple_source_update', {
        releaseId: offered.releaseId,
        sourceRoot,
        confirmed: true,
      });
      if (!current()) return;
      setCurrentVersion(offered.version);
      setMessage(text);
      setRelease(null);
      setDownloaded(false);
    });

  const view = { packageType, sourceRoot, release, downloaded, working, installing, polling, status, message };
  const busy = isBusy(view);
  const bar = progressBar(status);
  const actions: Record<PanelButton['kind'], () => Promise<void>> = { check, download, install: apply };

  return (
    <div className="update-panel">
      <div className="settings-row update-version-row">
        <span>{source ? '源码基础版本' : '客户端版本'}</span>
        <strong>{currentVersion || (source ? '待检查' : '读取中')}</strong>
      </div>
      {lastResult && <p className="storage-status">{lastResult}</p>}
      <label className="update-field">
        更新对象{' '}
        <select
          value={packageType}
          disabled={busy}
          onChange={(event) => setPackageType(event.target.value as PackageType)}
        >
          {PACKAGE_TYPES.map((type) => (
            <option key={type.value} value={type.value}>
              {type.label}
            </option>
          ))}
        </select>
      </label>
      {source && (
        <label className="update-field">
          源码目录{' '}
          <input
            value={sourceRoot}
            placeholder="源码目录路径"
            disabled={busy}
            onChange={(event) => setSourceRoot(event.target.value)}
          />
        </label>
      )}
      <p className="storage-status" data-testid="settings-update-boundary">
        {statusLine(view)}
      </p>
      {bar && <progress className="update-progress" aria-label={bar.label} value={bar.value} max={bar.max} />}
      {release && !source && !busy && <p className="muted">{TEXTS.clientNote}</p>}
      {error && (
        <p className="storage-status error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        {panelButtons(view).map((button) => (
          <button
            key={button.kind}
            type="button"
            className={button.primary ? 'primary' : undefined}
            disabled={button.disabled}
            onClick={() => void actions[button.kind]()}
          >
            {button.label}
          </button>
        ))}
      </div>
    </div>
  );
}
