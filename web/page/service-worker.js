// The page's service worker. It keeps one version of the page's files and
// serves them from its cache first, so that after one visit the page starts
// without a network, installed or not; and it adds the cross-origin isolation
// headers to everything it serves, for a host that cannot send them.
//
// A new version (a new worker, as the files' names carry their contents'
// hash) installs beside the running one and waits: the browser makes it the
// page's only when no tab of the page is open any more, so it takes over at
// the next start and never under an update in progress.
'use strict';

// Filled in when the page is packed (web/package_page.py).
const VERSION = /*@VERSION@*/'unpacked';
const KEPT_AT_INSTALL = /*@KEPT_AT_INSTALL@*/[];  // the page and its code: needed at every start
const KEPT_WHEN_USED = /*@KEPT_WHEN_USED@*/[];    // art at one density or the other, the manifest's icons

const CACHE = `pyrlen-${VERSION}`;
const SCOPE = new URL('./', self.location).href;
const absolute = (url) => new URL(url, SCOPE).href;
const withoutQuery = (url) => { const u = new URL(url); u.search = ''; u.hash = ''; return u.href; };
const OURS = new Set([...KEPT_AT_INSTALL, ...KEPT_WHEN_USED].map(absolute));

function isolated(response) {
  if (response.status === 0) return response;  // opaque: nothing to add to
  const headers = new Headers(response.headers);
  headers.set('Cross-Origin-Opener-Policy', 'same-origin');
  headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
  headers.set('Cross-Origin-Resource-Policy', 'same-origin');
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

// Fetched through the browser's cache: what the page has just loaded (names
// with a hash are cached for good) costs nothing on the wire.
async function keep(cache, url) {
  const response = await fetch(url, { credentials: 'same-origin' });
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  await cache.put(url, isolated(response));
}

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) =>
    Promise.all(KEPT_AT_INSTALL.map((url) => keep(cache, absolute(url))))));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith('pyrlen-') && name !== CACHE) await caches.delete(name);
    }
    // The first visit's tab too: from now on its requests come here.
    await self.clients.claim();
  })());
});

// The page tells which of the other files it used (the art at its screen's
// density); they are kept too, and the page hears whether all is kept.
self.addEventListener('message', (event) => {
  const wanted = event.data && Array.isArray(event.data.keep) ? event.data.keep : null;
  if (!wanted) return;
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    let complete = true;
    for (const url of new Set(wanted.map(withoutQuery))) {
      if (!OURS.has(url) || await cache.match(url)) continue;
      try { await keep(cache, url); } catch (e) { complete = false; }
    }
    for (const url of KEPT_AT_INSTALL.map(absolute)) {
      if (!await cache.match(url)) complete = false;
    }
    if (event.ports[0]) event.ports[0].postMessage({ complete, version: VERSION });
  })());
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin) return;
  // "only-if-cached" is for same-origin requests only; leave such a request alone.
  if (request.cache === 'only-if-cached' && request.mode !== 'same-origin') return;
  // The page itself under any query (?trace) or as index.html.
  const page = request.mode === 'navigate' && (withoutQuery(url.href) === SCOPE || withoutQuery(url.href) === absolute('index.html'));
  const key = page ? SCOPE : withoutQuery(url.href);
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    const kept = (page || OURS.has(key)) ? await cache.match(key) : undefined;
    if (kept) return kept;
    const response = isolated(await fetch(request));
    if (response.ok && (page || OURS.has(key))) {
      const copy = response.clone();
      event.waitUntil(cache.put(key, copy));
    }
    return response;
  })());
});
