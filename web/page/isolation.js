// Cross-origin isolation on a host that cannot set headers. The core's
// threads share memory, which a browser gives only to a page served with
// "Cross-Origin-Opener-Policy: same-origin" and
// "Cross-Origin-Embedder-Policy: require-corp". scripts/web serve sends
// them; a static host that cannot (a plain file host, GitHub Pages) gets them
// from the page's own service worker (isolation-worker.js), which adds them
// to every response of this page's folder. It takes over from the second
// load on, so the page reloads itself once, and only once per tab.
'use strict';

const PyrlenIsolation = {
  // True when the page is about to reload with the worker in place.
  async tryServiceWorker() {
    if (self.crossOriginIsolated || !('serviceWorker' in navigator) || !self.isSecureContext) return false;
    const TRIED = 'pyrlen-isolation-reloaded';
    if (sessionStorage.getItem(TRIED)) return false;  // it did not help: say so instead of looping
    try {
      await navigator.serviceWorker.register('isolation-worker.js');
      await navigator.serviceWorker.ready;
    } catch (e) {
      return false;
    }
    sessionStorage.setItem(TRIED, '1');
    location.reload();
    return true;
  },
};
