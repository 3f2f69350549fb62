// The updater page: the dialog's controls, its boxes, and what a page owes
// its owner around an update (the screen kept on, a question before the tab
// is closed). What "Browse" and "Update" do is the core's, in WebAssembly
// (pyrlen-updater.js); this only draws, and hands clicks and files over.
'use strict';

const PyrlenPage = (() => {
  const $ = (id) => document.getElementById(id);
  const CHOSEN_DIR = '/chosen';
  let busy = false;
  let wakeLock = null;
  let boxOpen = false;
  let chosenPath = null;
  const timings = { start: performance.now(), ready: null };

  // ---- What the page tells the owner when it cannot update at all ----

  const BROWSERS = 'Chrome, Edge, Opera or Brave (on Windows, macOS, Linux or ChromeOS)';
  const NOTICES = {
    'not-isolated':
      'This page is not cross-origin isolated, which the updater needs to run (it uses shared memory).\n' +
      'Reload the page once. If this message stays, the server must send the headers ' +
      '"Cross-Origin-Opener-Policy: same-origin" and "Cross-Origin-Embedder-Policy: require-corp" ' +
      '(scripts/web serve does), or allow the page\'s own service worker, which adds them.',
    'no-web-midi':
      'This browser cannot talk to MIDI devices: it has no Web MIDI. Open this page in ' + BROWSERS + '. ' +
      'Safari has no Web MIDI; Firefox has it only with an add-on.',
    'denied':
      'The browser did not allow this page to use MIDI devices with system exclusive messages, which the ' +
      'update is made of. To allow it: click the icon left of the address (the padlock or the site settings ' +
      'icon), set "MIDI devices" (or "MIDI device control & reprogram") to Allow, then reload the page.',
    'no-midi-system':
      'The browser found no MIDI system on this computer, so it cannot reach the controller. ' +
      'On Linux the browser needs the ALSA sequencer (/dev/snd/seq, from the snd-seq module), and a browser ' +
      'in a container or a sandboxed package needs access to /dev/snd. Connect the controller, then reload the page.',
    'failed': 'The browser could not give this page MIDI access. Reload the page; if this message stays, restart the browser.',
  };

  function notice(kind, detail) {
    const box = $('notice');
    box.textContent = NOTICES[kind] + (detail ? `\n(${detail})` : '');
    box.hidden = false;
    box.dataset.kind = kind;
    document.body.dataset.state = kind;
  }

  // ---- The controls ----

  function setControls() {
    const enabled = document.body.dataset.state === 'ready' && !busy && !boxOpen;
    $('browse').disabled = !enabled;
    $('update').disabled = !enabled;
  }

  function storeFile(file) {
    return file.arrayBuffer().then((buffer) => {
      const FS = Module.FS;
      try { FS.mkdir(CHOSEN_DIR); } catch (e) { /* there already */ }
      // The image is held by the core once loaded: the file before goes.
      if (chosenPath) { try { FS.unlink(chosenPath); } catch (e) { /* gone already */ } }
      // The browser gives a name, never a path; nothing in it may lead
      // elsewhere in the page's file system.
      const name = file.name.replace(/[\/\0]/g, '_').replace(/^\.+$/, '_') || 'firmware.bin';
      chosenPath = `${CHOSEN_DIR}/${name}`;
      FS.writeFile(chosenPath, new Uint8Array(buffer));
      return chosenPath;
    });
  }

  function hand(kind, file) {
    if (busy || boxOpen || document.body.dataset.state !== 'ready') return;
    busy = true;  // until the core is idle again: no second command meanwhile
    setControls();
    storeFile(file).then(
      (path) => Module.ccall(kind === 'browse' ? 'pyrlen_web_browse' : 'pyrlen_web_drop', null, ['string'], [path]),
      (error) => { busy = false; setControls(); showPageBox(`The file could not be read: ${error}`); });
  }

  function wire() {
    $('browse').addEventListener('click', () => $('file').click());
    $('file').addEventListener('change', () => {
      const file = $('file').files[0];
      $('file').value = '';
      if (file) hand('browse', file);
    });
    $('update').addEventListener('click', () => {
      if (busy || boxOpen) return;
      busy = true;
      setControls();
      Module._pyrlen_web_update();
    });
    document.addEventListener('dragover', (event) => {
      event.preventDefault();
      document.body.classList.add('dragging');
    });
    document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      document.body.classList.remove('dragging');
      const file = event.dataTransfer && event.dataTransfer.files[0];
      if (file) hand('drop', file);
    });
    for (const id of ['box-ok', 'box-yes', 'box-no']) {
      $(id).addEventListener('click', (event) => { event.preventDefault(); closeBox(Number($(id).value)); });
    }
    // Escape dismisses a box as its default button would.
    $('box').addEventListener('cancel', (event) => { event.preventDefault(); closeBox($('box-no').hidden ? 1 : 0); });
  }

  // ---- Boxes ----

  let boxDone = null;

  function openBox(text, yesNo, done) {
    api.boxesShown += 1;
    boxOpen = true;
    boxDone = done;
    setControls();
    $('box-text').textContent = text;
    $('box-ok').hidden = yesNo;
    $('box-yes').hidden = !yesNo;
    $('box-no').hidden = !yesNo;
    $('box').showModal();
    (yesNo ? $('box-no') : $('box-ok')).focus();
  }

  function closeBox(answer) {
    if (!boxOpen) return;
    $('box').close();
    boxOpen = false;
    const done = boxDone;
    boxDone = null;
    setControls();
    done(answer);
  }

  // A box of the page's own, when the core is not asking.
  function showPageBox(text) { openBox(text, false, () => {}); }

  // ---- Keeping the screen on and the tab open during an update ----

  function askBeforeLeaving(event) {
    event.preventDefault();
    event.returnValue = '';
    return '';
  }

  async function takeWakeLock() {
    if (!('wakeLock' in navigator) || wakeLock) return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', () => { wakeLock = null; });
    } catch (e) {
      wakeLock = null;  // hidden tab, or refused: the update goes on
    }
  }

  // A wake lock ends when the tab is hidden; it is taken again when the tab
  // comes back while the update still runs.
  document.addEventListener('visibilitychange', () => {
    if (busy && document.visibilityState === 'visible') takeWakeLock();
  });

  // ---- Start-up ----

  async function start() {
    wire();
    if (!self.crossOriginIsolated) {
      if (await PyrlenIsolation.tryServiceWorker()) return;  // the page reloads
      notice('not-isolated');
      return;
    }
    const midi = await PyrlenWebMidi.start();
    if (!midi.ok) {
      notice(midi.kind, midi.detail);
      return;
    }
    const script = document.createElement('script');
    script.src = 'pyrlen-updater.js';
    document.body.appendChild(script);
  }

  const api = {
    // ---- Called by the core (web/web_dlg_face.cpp, web/web_main.cpp) ----
    ready() {
      timings.ready = performance.now();
      document.body.dataset.state = 'ready';
      setControls();
    },
    idle() {
      busy = false;
      setControls();
    },
    setPath(path) {
      $('path').value = path.startsWith(`${CHOSEN_DIR}/`) ? path.slice(CHOSEN_DIR.length + 1) : path;
    },
    showBox(text, yesNo) {
      openBox(text, !!yesNo, (answer) => Module._pyrlen_web_box_answer(answer));
    },
    showAppMessage(text) { showPageBox(text); },
    setRange(count) {
      $('progress').max = Math.max(count, 1);
      $('progress').value = 0;
    },
    setPos(pos) { $('progress').value = pos; },
    setBusy(on) {
      if (on) {
        busy = true;
        window.addEventListener('beforeunload', askBeforeLeaving);
        takeWakeLock();
      } else {
        window.removeEventListener('beforeunload', askBeforeLeaving);
        if (wakeLock) wakeLock.release().catch(() => {});
        wakeLock = null;
      }
      setControls();
    },
    leaveLine(line) { console.warn(line); },
    // ---- For whoever measures or drives the page ----
    timings,
    boxesShown: 0,
  };

  window.Module = {
    print: (text) => console.log(text),
    printErr: (text) => console.warn(text),
  };
  window.addEventListener('DOMContentLoaded', start);
  return api;
})();
