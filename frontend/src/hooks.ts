import { useEffect, useState } from 'preact/hooks';

import type { Store } from './logic/store';

// The part of the store's state a component shows; the component renders again when it changes.
export function useStore<S extends object, T>(store: Store<S>, select: (state: S) => T): T {
  const [value, setValue] = useState(() => select(store.get()));
  useEffect(() => {
    const update = () => setValue(() => select(store.get()));
    update();
    return store.subscribe(update);
  }, [store]);
  return value;
}
