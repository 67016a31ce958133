// The page's only way to reach the core. The host places its bridge object `window.__NUVRA__` into
// the page before the page's own script runs: the desktop window carries it over the webview's
// message channel, the headless host over loopback HTTP. Without it the page was opened in an
// ordinary browser and runs in demo mode: nothing in the page may then call a command.

export interface CoreEventDelivery<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => Promise<void>;

export interface EventTarget {
  kind: 'Any' | 'Webview';
  label?: string;
}

// What a page in a browser knows of the program behind it: its event stream is open to the program it
// first followed, or to a program started anew since (which holds none of this page's subscriptions and
// claims); nothing answers at its address any more; or the address answers but does not take this
// page's key.
export type CoreLinkState = 'open' | 'restarted' | 'stopped' | 'refused';

// A claim on the page's work that a call is made under: the task and the generation of its claim that
// the page holds (see chat/claims.ts). The core refuses the call once another page has taken the task over.
export interface CallClaim {
  taskId: string;
  generation: number;
}

// What the core answers a call made under a claim another page has taken over since; the task id follows.
export const CLAIM_TAKEN_OVER_PREFIX = 'another page has taken this task over: ';

/** The task named by the core's refusal of a call made under a claim taken over since, or null. */
export function claimTakenOver(error: unknown): string | null {
  return typeof error === 'string' && error.startsWith(CLAIM_TAKEN_OVER_PREFIX) ? error.slice(CLAIM_TAKEN_OVER_PREFIX.length) : null;
}

// What the core answers a call made under a claim an earlier run of the program gave: the page was loaded
// before the program started again, and no other page is said to hold the task; the task id follows.
export const CLAIM_OF_EARLIER_RUN_PREFIX = "this page's claim was made before the program was started again: ";

interface HostBridge {
  invoke(cmd: string, args?: object, options?: { claims?: CallClaim[] }): Promise<unknown>;
  listen(
    event: string,
    handler: (delivery: CoreEventDelivery) => void,
    target?: EventTarget,
  ): Promise<Unsubscribe>;
  convertFileSrc(path: string): string;
  webviewLabel?: string;
  shellFileDrops?: boolean;
  onConnection?(listener: (state: CoreLinkState) => void): () => void;
  // Present in a browser on the headless host: the address under which this browser opens a file.
  openFileSrc?(path: string): string;
  // The page's own id, which a reload of the page takes over.
  pageId?: string;
}

declare global {
  interface Window {
    __NUVRA__?: HostBridge;
  }
}

function host(): HostBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.__NUVRA__;
  if (!bridge) throw new Error('not running inside the desktop shell');
  return bridge;
}

// True when the shell's page bridge object is present; read each time, it never changes in a run.
export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && window.__NUVRA__ !== undefined;
}

// True in the desktop window, which takes files dragged in from other programs itself and reports them
// as "nuvra://drag-*" events. A browser page (the headless host's, or demo mode) gets them as the page's
// own drop events instead.
export function shellTakesFileDrops(): boolean {
  return typeof window !== 'undefined' && window.__NUVRA__?.shellFileDrops === true;
}

// The id the bridge gives this page, if it gives one.
export function pageIdOfBridge(): string | null {
  const id = typeof window === 'undefined' ? undefined : window.__NUVRA__?.pageId;
  return typeof id === 'string' && id ? id : null;
}

/**
 * Looked at before each call leaves the page (the claims of the page's running work set it). `before`
 * answers null to let the call go at once under no claim, or the claims it is made under; a promise holds
 * the call until it settles, and a rejected one refuses it with that error. `refused` is told of a call
 * the core refused because one of its claims was taken over, and answers the error the call fails with.
 */
export interface CallCheck {
  before(name: string, args: object, task?: string): Promise<CallClaim[]> | CallClaim[] | null;
  refused(taskId: string): unknown;
}

let callCheck: CallCheck | null = null;

export function setCallCheck(check: CallCheck | null): void {
  callCheck = check;
}

// Calls a core command; resolves to its JSON value or fails with the core's error text. `task` names the
// task the call is made for when its arguments do not (a design's paid run names only its preview).
export function invokeCommand<T = unknown>(name: string, args: object = {}, task?: string): Promise<T> {
  try {
    const bridge = host();
    const check = callCheck;
    const send = (claims: CallClaim[] | null) => {
      const sent = claims && claims.length > 0 ? bridge.invoke(name, args, { claims }) : bridge.invoke(name, args);
      return check ? sent.catch((error: unknown) => {
        const taskId = claimTakenOver(error);
        throw taskId === null ? error : check.refused(taskId);
      }) : sent;
    };
    const claims = check?.before(name, args, task) ?? null;
    return (claims instanceof Promise ? claims.then(send) : send(claims)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// A call whose arguments come as a Blob of their JSON text, for arguments too large to be one string (a
// staged file's worth): the body goes to the core as it is.
export function invokeCommandWithBody<T = unknown>(name: string, body: Blob): Promise<T> {
  return invokeCommand<T>(name, body);
}

// The core runs commands side by side, so two writes of one record sent without waiting for each other
// may take effect in either order. Work given under one key runs one after another here: each starts
// once the one before it has settled, whatever its outcome (at once when none is under way).
const queued = new Map<string, Promise<unknown>>();

export function inOrder<T>(key: string, work: () => Promise<T>): Promise<T> {
  const previous = queued.get(key);
  const next = previous ? previous.catch(() => undefined).then(work) : started(work);
  queued.set(key, next);
  const settle = () => {
    if (queued.get(key) === next) queued.delete(key);
  };
  next.then(settle, settle);
  return next;
}

function started<T>(work: () => Promise<T>): Promise<T> {
  try {
    return work();
  } catch (error) {
    return Promise.reject(error);
  }
}

// True while work given under the key has not settled yet.
export function isQueued(key: string): boolean {
  return queued.has(key);
}

// A command that must take effect after the earlier ones given under the same key (the later write of
// a record wins).
export function invokeInOrder<T = unknown>(key: string, name: string, args: object = {}): Promise<T> {
  return inOrder(key, () => invokeCommand<T>(name, args));
}

// Subscribes to a core event; resolves to the function that ends the subscription.
export function listenCoreEvent<T = unknown>(
  name: string,
  handler: (delivery: CoreEventDelivery<T>) => void,
): Promise<Unsubscribe> {
  try {
    return host().listen(name, handler as (delivery: CoreEventDelivery) => void, { kind: 'Any' });
  } catch (error) {
    return Promise.reject(error);
  }
}

export interface DropPosition {
  x: number;
  y: number;
}

export type FileDropEvent =
  | { kind: 'enter'; paths: string[]; position: DropPosition }
  | { kind: 'over'; position: DropPosition }
  | { kind: 'drop'; paths: string[]; position: DropPosition }
  | { kind: 'leave' };

const DROP_EVENTS: Array<[string, FileDropEvent['kind']]> = [
  ['nuvra://drag-enter', 'enter'],
  ['nuvra://drag-over', 'over'],
  ['nuvra://drag-drop', 'drop'],
  ['nuvra://drag-leave', 'leave'],
];

interface DropPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

function dropEvent(kind: FileDropEvent['kind'], payload: DropPayload | null | undefined): FileDropEvent {
  const position = {
    x: Number(payload?.position?.x ?? 0),
    y: Number(payload?.position?.y ?? 0),
  };
  const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === 'string') : [];
  switch (kind) {
    case 'enter':
      return { kind, paths, position };
    case 'drop':
      return { kind, paths, position };
    case 'over':
      return { kind, position };
    default:
      return { kind: 'leave' };
  }
}

// Files dropped on this webview from other programs: four subscriptions, ended together.
export async function onWebviewFileDrop(handler: (event: FileDropEvent) => void): Promise<Unsubscribe> {
  const bridge = host();
  const target: EventTarget = { kind: 'Webview', label: bridge.webviewLabel ?? 'main' };
  const stops: Unsubscribe[] = [];
  try {
    for (const [event, kind] of DROP_EVENTS) {
      stops.push(
        await bridge.listen(
          event,
          (delivery) => handler(dropEvent(kind, delivery.payload as DropPayload | null)),
          target,
        ),
      );
    }
  } catch (error) {
    await Promise.allSettled(stops.map((stop) => stop()));
    throw error;
  }
  return async () => {
    await Promise.allSettled(stops.map((stop) => stop()));
  };
}

export function readAppVersion(): Promise<string> {
  return invokeCommand<string>('plugin:app|version');
}

// A page in a browser on the headless host opens what it opens in this browser: the program runs no
// program of the desktop for it.
export function opensInBrowser(): boolean {
  return typeof window !== 'undefined' && typeof window.__NUVRA__?.openFileSrc === 'function';
}

export const POPUP_BLOCKED_TEXT = '浏览器拦截了新标签页，请允许本页打开弹出窗口后重试。';
export const NO_FILE_MANAGER_TEXT = '浏览器中无法打开电脑上的文件夹；文件可以直接点击打开或下载。';
const URL_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

/**
 * A new tab of this browser that is no handle on this page, led to `url` (at once, or by the caller once
 * it knows where). Throws `POPUP_BLOCKED_TEXT` when the browser opens none.
 */
export function openBrowserTab(url = ''): Window {
  const tab = window.open(url || 'about:blank', '_blank');
  if (!tab) throw new Error(POPUP_BLOCKED_TEXT);
  try {
    tab.opener = null;
  } catch {
    // Already at another origin: it holds nothing of this page.
  }
  return tab;
}

// What cannot be done in a browser is refused at once, with the reason.
export function requireFileManager(): void {
  if (opensInBrowser()) throw new Error(NO_FILE_MANAGER_TEXT);
}

export function openExternalUrl(url: string): Promise<void> {
  if (!opensInBrowser()) return invokeCommand<void>('plugin:opener|open_url', { url });
  try {
    if (!URL_SCHEMES.includes(new URL(url).protocol)) throw new Error(`Not allowed to open url ${url}`);
    window.open(url, '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  } catch (error) {
    return Promise.reject(error instanceof TypeError ? new Error(`Not allowed to open url ${url}`) : error);
  }
}

// In a browser the program checks the path as it would before opening it, and this browser then shows or
// downloads the file.
export async function openLocalPath(path: string): Promise<void> {
  await invokeCommand<void>('plugin:opener|open_path', { path });
  const bridge = host();
  if (bridge.openFileSrc) openBrowserTab(bridge.openFileSrc(path));
}

export function revealInFolder(paths: string | string[]): Promise<void> {
  try {
    requireFileManager();
  } catch (error) {
    return Promise.reject(error);
  }
  return invokeCommand<void>('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
}

/** Follows what the page knows of its program; answers the function that stops. The window never calls. */
export function watchCoreLink(listener: (state: CoreLinkState) => void): () => void {
  const bridge = typeof window === 'undefined' ? undefined : window.__NUVRA__;
  return bridge?.onConnection ? bridge.onConnection(listener) : () => undefined;
}

// The address under which the webview may load a local file (images, videos of a workspace).
export function localAssetUrl(path: string): string {
  return host().convertFileSrc(path);
}

// The address an <img> or <video> of the page loads a local file from: the asset address inside the
// shell, the bare path outside it.
export function pageAssetUrl(path: string): string {
  return isDesktopShell() ? localAssetUrl(path) : path;
}
