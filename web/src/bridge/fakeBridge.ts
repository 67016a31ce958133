// A stand-in of the shell's bridge object for unit tests: commands answer through handlers given per
// name, every call is recorded, and local files have an address of their own under "asset://".

export type FakeHandler = (args: Record<string, unknown>) => unknown;

import type { CallClaim } from './index';

export interface FakeBridge {
  /** Every command called, in order, with its arguments and the claims it was made under. */
  calls: Array<{ name: string; args: Record<string, unknown>; claims?: CallClaim[] }>;
  /** The arguments of each call of one command. */
  argsOf(name: string): Array<Record<string, unknown>>;
  /** Sets or replaces the handler of a command. */
  handle(name: string, handler: FakeHandler): void;
  /** Judges the claims of every call as the core does: a text refuses the call with it. */
  fence(judge: (claims: CallClaim[]) => string | null): void;
  /** Removes the bridge again: the page is back in demo mode. */
  remove(): void;
}

export const FAKE_ASSET_PREFIX = 'asset://localhost/';
export const FAKE_OPEN_PREFIX = 'http://127.0.0.1:9/open/';

export interface FakeBridgeOptions {
  // A page in a browser on the headless host: files open under their own address in this browser.
  browser?: boolean;
}

export function installFakeBridge(handlers: Record<string, FakeHandler> = {}, options: FakeBridgeOptions = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const calls: FakeBridge['calls'] = [];
  let judge: (claims: CallClaim[]) => string | null = () => null;
  const scope = globalThis as { window?: { __NUVRA__?: unknown } };
  scope.window = {
    __NUVRA__: {
      async invoke(name: string, given: Record<string, unknown> | Blob = {}, options: { claims?: CallClaim[] } = {}) {
        // A body given whole is read as the core reads it.
        const args = given instanceof Blob ? (JSON.parse(await given.text()) as Record<string, unknown>) : given;
        calls.push({ name, args, ...(options.claims ? { claims: options.claims } : {}) });
        const refused = options.claims ? judge(options.claims) : null;
        if (refused !== null) throw refused;
        const handler = table.get(name);
        if (!handler) throw new Error('no fake answer for ' + name);
        return handler(args);
      },
      async listen() {
        return async () => undefined;
      },
      convertFileSrc: (path: string) => FAKE_ASSET_PREFIX + encodeURIComponent(path),
      ...(options.browser ? { openFileSrc: (path: string) => FAKE_OPEN_PREFIX + encodeURIComponent(path) } : {}),
    },
  };
  return {
    calls,
    argsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
    handle: (name, handler) => void table.set(name, handler),
    fence: (next) => void (judge = next),
    remove: () => void delete scope.window,
  };
}
