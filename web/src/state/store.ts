import { useState, useSyncExternalStore } from 'react';

// A small observable state holder: the page keeps its whole state in one of these, and components
// read the slices they need through `useStore`. Selectors must return values held in the state (or
// primitives), never objects made on every call; a selector that builds an object goes through
// `useStoreShallow`.
export interface Store<T> {
  get(): T;
  set(update: Partial<T> | ((state: T) => Partial<T>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(update) {
      const patch = typeof update === 'function' ? update(state) : update;
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore<T, S>(store: Store<T>, selector: (state: T) => S): S {
  return useSyncExternalStore(
    store.subscribe,
    () => selector(store.get()),
    () => selector(store.get()),
  );
}

// Gives back the object it was last given while the next one has the same fields with the same values,
// so an object built anew from unchanged values counts as unchanged.
export function shallowKeeper<S extends object>(): (next: S) => S {
  let kept: S | undefined;
  return (next) => {
    if (kept !== undefined && sameFields(kept, next)) return kept;
    kept = next;
    return next;
  };
}

function sameFields(a: object, b: object): boolean {
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => key in right && Object.is(left[key], right[key]));
}

// `useStore` for a selector that builds an object (several fields, or values worked out from them): the
// component renders again only when one of the object's fields changes.
export function useStoreShallow<T, S extends object>(store: Store<T>, selector: (state: T) => S): S {
  const [keep] = useState(() => shallowKeeper<S>());
  return useStore(store, (state) => keep(selector(state)));
}
