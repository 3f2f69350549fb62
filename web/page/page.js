// The updater page: the dialog's controls, its boxes, and what a page owes
// its owner around an update (words for the browser at hand, a question for
// MIDI access only when "Update" needs it, the screen kept on, a question
// before the tab is closed, what a drop took, the outcome in the title and
// for screen readers). What "Browse" and "Update" do is the core's, in
// WebAssembly (pyrlen-updater.js); this only draws, and hands clicks and
// files over.
'use strict';

var PyrlenPage = (() => {  // var: a property of the window, which a WebDriver script can see
  const $ = (id) => document.getElementById(id);
  const CHOSEN_DIR = '/chosen';
  const BASE_TITLE = document.title;
  let busy = false;      // a command is with the core (or MIDI access is being asked for)
  let updating = false;  // the core's update runs (its busy time)
  let wakeLock = null;
  let boxOpen = false;
  let boxReturnFocus = null;
  let chosenPath = null;
  let heldName = '';     // the file the core holds, as shown in the path field
  let heldBytes = 0;
  let pathSetByCommand = false;
  let shownPercent = -1;
  const timings = { ready: null };

  // ---- What the page tells the owner when MIDI or the core cannot be had ----

  const BROWSERS = 'Chrome, Edge, Opera or Brave on Windows, macOS, Linux or ChromeOS, or Chrome on Android';
  const NOTICES = {
    'not-secure': () =>
      `This page was opened over plain http from another computer (${location.host}). Browsers allow MIDI ` +
      'devices, and the shared memory the updater runs on, only on a secure page. Open it over https, or on ' +
      'the computer that serves it (http://127.0.0.1' + (location.port ? `:${location.port}` : '') + '/).',
    'not-isolated': () =>
      'This page is not cross-origin isolated, which the updater needs to run (it uses shared memory).\n' +
      'Reload the page once. If this message stays, the server must send the headers ' +
      '"Cross-Origin-Opener-Policy: same-origin" and "Cross-Origin-Embedder-Policy: require-corp" ' +
      '(scripts/web serve does), or allow the page\'s own service worker, which adds them.',
    'no-web-midi': () =>
      `This browser cannot talk to MIDI devices: it has no Web MIDI. Open this page in ${BROWSERS}, ` +
      'or in Firefox 108 or later on Windows, macOS or Linux (connect the controller before you start Firefox). ' +
      'Safari has no Web MIDI, on a Mac, an iPhone or an iPad, and neither has any other browser on an ' +
      'iPhone or an iPad.',
    'firefox-addon': () =>
      'Firefox did not allow MIDI access: it asks for MIDI devices through a site-permission add-on that it ' +
      'offers only while a MIDI device is connected. Connect the controller; if Firefox was started before ' +
      'the controller was connected, restart Firefox. Then press Update again and accept Firefox\'s prompt ' +
      `to add the site permission. Or use ${BROWSERS}.`,
    'denied': () =>
      'The browser did not allow this page to use MIDI devices with system exclusive messages, which the ' +
      'update is made of. To allow it: click the icon left of the address (the padlock or the site settings ' +
      'icon), set "MIDI devices" (or "MIDI device control & reprogram") to Allow, then press Update again ' +
      '(reload the page if the browser still refuses).',
    'no-midi-system': () =>
      'The browser found no MIDI system on this computer, so it cannot reach the controller. ' +
      'On Linux the browser needs the ALSA sequencer (/dev/snd/seq, from the snd-seq module), and a browser ' +
      'in a container or a sandboxed package needs access to /dev/snd. Connect the controller, then reload the page.',
    'failed': () => 'The browser could not give this page MIDI access. Reload the page; if this message stays, restart the browser.',
  };

  function notice(kind, detail) {
    const box = $('notice');
    box.textContent = NOTICES[kind]() + (detail ? `\n(${detail})` : '');
    box.hidden = false;
    box.dataset.kind = kind;
  }

  function clearNotice() {
    $('notice').hidden = true;
    $('notice').textContent = '';
    delete $('notice').dataset.kind;
  }

  // The page cannot update in this browser or from this address at all.
  function block(kind) {
    notice(kind);
    setState(kind);
  }

  function setState(state) {
    document.body.dataset.state = state;
    setControls();
  }

  // What screen readers hear without moving the focus, and sighted owners read.
  function say(text) { $('status').textContent = text; }

  function showTitle(prefix) { document.title = prefix ? `${prefix} \u2013 ${BASE_TITLE}` : BASE_TITLE; }

  // ---- The controls ----

  function usable() { return document.body.dataset.state === 'ready' && !busy && !boxOpen; }

  // Unusable buttons stay focusable (aria-disabled), so the focus is not
  // thrown to the page's body while an update runs.
  function setControls() {
    const off = String(!usable());
    $('browse').setAttribute('aria-disabled', off);
    $('update').setAttribute('aria-disabled', off);
    document.body.classList.toggle('updating', updating);
  }

  function describeSize(bytes) {
    const exact = `${bytes.toLocaleString('en')} byte${bytes === 1 ? '' : 's'}`;
    if (bytes >= 1 << 20) return `${exact} (${(bytes / (1 << 20)).toFixed(1)} MiB)`;
    if (bytes >= 1 << 10) return `${exact} (${Math.round(bytes / (1 << 10))} KiB)`;
    return exact;
  }

  function showHeld() {
    $('file-info').textContent = heldName
      ? `Firmware file: ${heldName}, ${describeSize(heldBytes)}${heldBytes === 0 ? ' (empty: nothing to send)' : ''}.`
      : '';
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

  let handing = '';  // the name of the file a Browse or drop hands over
  function hand(kind, file) {
    busy = true;  // until the core is idle again: no second command meanwhile
    setControls();
    showTitle('');
    handing = file.name;
    pathSetByCommand = false;
    storeFile(file).then(
      (path) => Module.ccall(kind === 'browse' ? 'pyrlen_web_browse' : 'pyrlen_web_drop', null, ['string'], [path]),
      (error) => {
        busy = false;
        setControls();
        say(`Nothing was taken: "${file.name}" could not be read (${error && error.name ? error.name : error}).`);
      });
  }

  // Why the page cannot take a file now, or ''.
  function notNow() {
    const state = document.body.dataset.state;
    if (state === 'loading') return 'the page is still starting. Drop the file again in a moment.';
    if (state === 'asking') return 'the page waits for your browser\'s permission. Drop the file again after it.';
    if (state !== 'ready') return 'this page cannot update the controller here (see the message above).';
    if (updating) return 'an update is running. Drop the file again when it has ended.';
    if (boxOpen) return 'a message is open. Close it, then drop the file again.';
    if (busy) return 'the page is still taking the last file. Drop the file again in a moment.';
    return '';
  }

  // Why a drop cannot be taken, or '' when it can.
  function dropRefusal(transfer) {
    const now = notNow();
    if (now) return now;
    const files = transfer && transfer.files ? transfer.files.length : 0;
    if (files === 0) return 'only a file can be dropped here, not text or a link.';
    if (files > 1) return `${files} files were dropped. Drop one firmware file at a time.`;
    const item = transfer.items && transfer.items[0];
    const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) return `"${transfer.files[0].name}" is a folder, not a file.`;
    return '';
  }

  async function pressUpdate() {
    if (!usable()) return;
    showTitle('');
    // With no image the core says what to do, and nothing needs MIDI yet.
    if (heldBytes > 0 && !PyrlenWebMidi.granted()) {
      busy = true;
      clearNotice();
      setState('asking');
      say('Waiting for your browser\'s permission to use MIDI devices\u2026 (the browser asks near its address bar)');
      const access = await PyrlenWebMidi.ask(window.PyrlenStartCheck.firefox);
      busy = false;
      setState('ready');
      say('');
      if (!access.ok) {
        notice(access.kind, access.detail);
        return;
      }
      $('midi-why').hidden = true;
      $('firefox-note').hidden = true;
    }
    busy = true;
    setControls();
    Module._pyrlen_web_update();
  }

  function wire() {
    $('browse').addEventListener('click', () => { if (usable()) $('file').click(); });
    $('file').addEventListener('change', () => {
      const file = $('file').files[0];
      $('file').value = '';
      if (file && usable()) hand('browse', file);
    });
    $('update').addEventListener('click', pressUpdate);
    document.addEventListener('dragover', (event) => {
      event.preventDefault();
      // Refused now: the pointer says no (the browser then drops nothing),
      // and the page says why while the file is still held over it.
      const why = notNow();
      if (event.dataTransfer) event.dataTransfer.dropEffect = why ? 'none' : 'copy';
      document.body.classList.toggle('dragging', !why);
      document.body.classList.toggle('drop-refused', !!why);
      const text = `Nothing can be dropped now: ${why}`;
      if (why && $('status').textContent !== text) say(text);
    });
    const endDrag = () => document.body.classList.remove('dragging', 'drop-refused');
    document.addEventListener('dragleave', endDrag);
    document.addEventListener('drop', (event) => {
      event.preventDefault();
      endDrag();
      const why = dropRefusal(event.dataTransfer);
      if (why) {
        say(`Nothing was taken: ${why}`);
        return;
      }
      hand('drop', event.dataTransfer.files[0]);
    });
    for (const id of ['box-ok', 'box-yes', 'box-no']) {
      $(id).addEventListener('click', (event) => { event.preventDefault(); closeBox(Number($(id).value)); });
    }
    // Escape dismisses a box as its default button would.
    $('box').addEventListener('cancel', (event) => { event.preventDefault(); closeBox($('box-no').hidden ? 1 : 0); });
  }

  // ---- Boxes: alert dialogs named by their caption, described by their text ----

  let boxDone = null;

  function openBox(text, yesNo, done) {
    api.boxesShown += 1;
    if (!boxOpen) {
      const active = document.activeElement;
      boxReturnFocus = active && active !== document.body && !$('box').contains(active) ? active : null;
    }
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
    // Back where the owner was; "Update" when nothing else had the focus.
    const back = boxReturnFocus && boxReturnFocus.isConnected ? boxReturnFocus : $('update');
    boxReturnFocus = null;
    back.focus();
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
    if (updating && document.visibilityState === 'visible') takeWakeLock();
  });

  // ---- Start-up ----

  function loadCore() {
    const script = document.createElement('script');
    script.src = 'pyrlen-updater.js';
    document.body.appendChild(script);
  }

  async function start() {
    wire();
    const check = window.PyrlenStartCheck;
    // In this order: without a secure context there is neither Web MIDI nor
    // isolation, whatever the browser; without Web MIDI isolation is moot.
    if (!check.secure) return block('not-secure');
    if (!check.webMidi) return block('no-web-midi');
    if (!check.isolated) {
      if (await PyrlenOffline.isolate()) return;  // the page reloads
      return block('not-isolated');
    }
    if (check.firefox) $('firefox-note').hidden = false;
    loadCore();
  }

  const OUTCOME_TITLES = {
    'success': 'Update successful',
    'unconfirmed': 'Update not confirmed',
    'failed': 'Update failed',
    'no-device': 'No device found',
    'interrupted': 'Update interrupted',
  };

  const api = {
    // ---- Called by the core (web/web_dlg_face.cpp, web/web_main.cpp) ----
    ready() {
      timings.ready = performance.now();
      setState('ready');
      // After the page is up, not before: the service worker keeps its files
      // for the next start, offline too.
      PyrlenOffline.keep().then((kept) => { document.body.dataset.offline = kept ? 'ready' : 'no'; });
    },
    // The core finished a command: what it holds now, and an update's outcome.
    idle(info) {
      busy = false;
      updating = false;
      heldBytes = info.imageBytes;
      if (info.command === 'update') {
        if (OUTCOME_TITLES[info.outcome]) showTitle(OUTCOME_TITLES[info.outcome]);
        if (info.outcome !== 'no-image') say(info.sentence);
        // The owner pressed "Update": that is where the focus goes back to,
        // unless it was moved somewhere else on purpose meanwhile.
        const active = document.activeElement;
        if (!active || active === document.body || active === $('update')) $('update').focus();
      } else {
        if (pathSetByCommand) {
          say(`Taken: ${heldName}, ${describeSize(heldBytes)}.`);
        } else {
          say(`Nothing was taken from "${handing}" (the message said why).`);
        }
      }
      showHeld();
      setControls();
    },
    setPath(path) {
      const name = path.startsWith(`${CHOSEN_DIR}/`) ? path.slice(CHOSEN_DIR.length + 1) : path;
      $('path').value = name;
      heldName = name;
      pathSetByCommand = true;
    },
    showBox(text, yesNo) {
      openBox(text, !!yesNo, (answer) => Module._pyrlen_web_box_answer(answer));
    },
    showAppMessage(text) { showPageBox(text); },
    setRange(count) {
      const bar = $('progress');
      bar.setAttribute('aria-valuemax', String(Math.max(count, 1)));
      api.setPos(0);
    },
    setPos(pos) {
      const bar = $('progress');
      const max = Number(bar.getAttribute('aria-valuemax')) || 1;
      bar.setAttribute('aria-valuenow', String(pos));
      bar.setAttribute('aria-valuetext', `packet ${pos} of ${max}`);
      bar.firstElementChild.style.width = `${Math.min(100, (pos * 100) / max)}%`;
      const percent = Math.floor((pos * 100) / max);
      if (updating && percent !== shownPercent) {
        shownPercent = percent;
        showTitle(`${percent} %`);
      }
    },
    setBusy(on) {
      if (on) {
        busy = true;
        updating = true;
        shownPercent = -1;
        showTitle('Updating');
        say('Updating\u2026');
        window.addEventListener('beforeunload', askBeforeLeaving);
        takeWakeLock();
      } else {
        updating = false;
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
    // True when "Browse" and "Update" take a press.
    usable,
  };

  window.Module = {
    print: (text) => console.log(text),
    printErr: (text) => console.warn(text),
  };
  window.addEventListener('DOMContentLoaded', start);
  return api;
})();
