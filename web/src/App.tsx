import { useEffect, useState } from 'react';
import { invokeCommand, isDesktopShell, listenCoreEvent, readAppVersion } from './bridge';

const PRODUCT_NAME = 'Orvane电商助手';

export function App() {
  const [version, setVersion] = useState('');
  const [deepLink, setDeepLink] = useState('');

  useEffect(() => {
    if (!isDesktopShell()) return;
    let active = true;
    let unsubscribe: (() => Promise<void>) | undefined;

    const takeDeepLink = () => {
      invokeCommand<string | null>('take_pending_deep_link')
        .then((link) => {
          if (active && typeof link === 'string' && link !== '') setDeepLink(link);
        })
        .catch((error: unknown) => console.warn('take_pending_deep_link failed:', error));
    };

    readAppVersion()
      .then((value) => {
        if (active) setVersion(String(value));
      })
      .catch((error: unknown) => console.warn('reading the version failed:', error));
    takeDeepLink();
    listenCoreEvent('deep-link', takeDeepLink)
      .then((stop) => {
        if (active) unsubscribe = stop;
        else void stop();
      })
      .catch((error: unknown) => console.warn('listening for deep links failed:', error));

    return () => {
      active = false;
      void unsubscribe?.();
    };
  }, []);

  return (
    <main className="app">
      <h1>{PRODUCT_NAME}</h1>
      <p className="app-version" data-testid="app-version">
        {version}
      </p>
      <p className="deep-link" data-testid="deep-link">
        {deepLink}
      </p>
    </main>
  );
}
