// The page's service worker (service-worker.js), from the page's side. It
// keeps the page's files, so that after one visit the page starts without a
// network (an owner at a bench often has none, and the firmware file is local
// anyway), and it adds the cross-origin isolation headers that the core's
// threads need on a host that cannot send them.
'use strict';

const PyrlenOffline = (() => {
  const WORKER = 'service-worker.js';
  const usable = () => 'serviceWorker' in navigator && self.isSecureContext;

  return {
    // On a host without the isolation headers: the worker adds them from the
    // next load on, so the page reloads, once per tab; true when it does.
    async isolate() {
      if (self.crossOriginIsolated || !usable()) return false;
      const TRIED = 'pyrlen-isolation-reloaded';
      if (sessionStorage.getItem(TRIED)) return false;  // it did not help: say so instead of looping
      try {
        await navigator.serviceWorker.register(WORKER);
        await navigator.serviceWorker.ready;
      } catch (e) {
        return false;
      }
      sessionStorage.setItem(TRIED, '1');
      location.reload();
      return true;
    },

    // Once the page is up: registers the worker (it keeps the page's own
    // files as it installs) and tells it which pictures this screen used,
    // so that it keeps those too, from the browser's cache, not fetched
    // again. True when everything for an offline start is kept.
    async keep() {
      if (!usable()) return false;
      try {
        await navigator.serviceWorker.register(WORKER);
        const registration = await navigator.serviceWorker.ready;
        const used = performance.getEntriesByType('resource').map((entry) => entry.name)
          .filter((url) => new URL(url).origin === location.origin);
        const answer = new MessageChannel();
        const kept = new Promise((resolve) => { answer.port1.onmessage = (event) => resolve(event.data); });
        registration.active.postMessage({ keep: used }, [answer.port2]);
        return (await kept).complete === true;
      } catch (e) {
        return false;
      }
    },
  };
})();
