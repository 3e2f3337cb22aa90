import { createElement, useEffect, useState, type ComponentType } from "react";

/** A view whose module loads the first time it is drawn, or earlier through `load`. */
export type LazyView<P extends object> = ComponentType<P> & {
  /** Starts the load once; resolves to the view itself. */
  load(): Promise<ComponentType<P>>;
};

/**
 * A view that draws nothing until its module has loaded and then draws the
 * view it names. Once loaded it draws at once, in the same render, so a view
 * loaded ahead of its first use behaves as one imported with the page.
 */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = () =>
    (loading ??= load().then(
      (view) => (loaded = view),
      (reason: unknown) => {
        loading = null; // a later draw tries again
        throw reason;
      },
    ));
  function Lazy(props: P) {
    const [, setReady] = useState(loaded !== null);
    useEffect(() => {
      if (loaded) return;
      let mounted = true;
      start().then(
        () => mounted && setReady(true),
        () => {},
      );
      return () => {
        mounted = false;
      };
    }, []);
    return loaded ? createElement(loaded, props) : null;
  }
  return Object.assign(Lazy, { load: start });
}
