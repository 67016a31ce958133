// The page's only way to reach the core: the host injects `window.__NUVRA__` into the desktop
// window. In a plain browser it is absent and the page runs without the core.

export interface CoreEventDelivery<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => Promise<void>;

interface HostBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (delivery: CoreEventDelivery) => void): Promise<Unsubscribe>;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __NUVRA__?: HostBridge;
  }
}

function host(): HostBridge {
  const bridge = window.__NUVRA__;
  if (!bridge) throw new Error('not running inside the desktop shell');
  return bridge;
}

export function isDesktopShell(): boolean {
  return typeof window !== 'undefined' && window.__NUVRA__ !== undefined;
}

// Calls a core command; rejects with the core's error text.
export function invokeCommand<T = unknown>(name: string, args: object = {}): Promise<T> {
  try {
    return host().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to a core event; resolves to the function that ends the subscription.
export function listenCoreEvent<T = unknown>(
  name: string,
  handler: (delivery: CoreEventDelivery<T>) => void,
): Promise<Unsubscribe> {
  try {
    return host().listen(name, handler as (delivery: CoreEventDelivery) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function readAppVersion(): Promise<string> {
  return invokeCommand<string>('plugin:app|version');
}

export function openExternalUrl(url: string): Promise<void> {
  return invokeCommand<void>('plugin:opener|open_url', { url });
}

export function openLocalPath(path: string): Promise<void> {
  return invokeCommand<void>('plugin:opener|open_path', { path });
}

export function revealInFolder(paths: string[]): Promise<void> {
  return invokeCommand<void>('plugin:opener|reveal_item_in_dir', { paths });
}

// The address under which the webview may load a local file (images, videos of a workspace).
export function localAssetUrl(path: string): string {
  return host().convertFileSrc(path);
}
