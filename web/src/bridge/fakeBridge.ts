// A stand-in for the shell's bridge object in unit tests: commands answer from handlers given by the
// test, every call is recorded, and a command without a handler fails so that nothing passes unseen.

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: FakeHandler): void;
  argsOf(cmd: string): Record<string, unknown>[];
  remove(): void;
}

export function installFakeBridge(handlers: Record<string, FakeHandler> = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const calls: FakeBridge['calls'] = [];
  const host = {
    async invoke(cmd: string, args: object = {}) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const handler = table.get(cmd);
      if (!handler) throw new Error(`unexpected command ${cmd}`);
      return handler(args as Record<string, unknown>);
    },
    async listen() {
      return async () => undefined;
    },
    convertFileSrc: (path: string) => `asset://${path}`,
  };
  const global = globalThis as { window?: unknown };
  global.window = { __NUVRA__: host };
  return {
    calls,
    on: (cmd, handler) => void table.set(cmd, handler),
    argsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    remove: () => void delete global.window,
  };
}
