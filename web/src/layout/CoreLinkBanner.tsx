// Says over everything else, the sign-in screen included, that the program behind a page in a browser is
// not running, or was started anew, and what to do.

import { coreLinkText } from '../state/coreLink';
import { page } from '../state/pageState';
import { useStore } from '../state/store';

export function CoreLinkBanner() {
  const link = useStore(page, (state) => state.coreLink);
  const text = coreLinkText(link);
  if (!text) return null;
  return (
    <div className="core-link-banner" role="alert" data-testid="core-link-banner">
      <span>{text}</span>
      {link === 'restarted' && (
        <button type="button" className="primary" onClick={() => window.location.reload()}>
          刷新页面
        </button>
      )}
    </div>
  );
}
