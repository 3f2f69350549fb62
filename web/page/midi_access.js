// The page's MIDI: the access the browser grants (with system exclusive
// messages, which the update is made of), and the port calls the core's Web
// MIDI backend makes from the page's thread (midi/web/web_midi_backend.cpp).
// Web MIDI exists only on this thread, so the core's workers ask for it here.
// Access is asked for only when the owner presses "Update" (PyrlenPage), and
// may be asked again after a refusal.
'use strict';

var PyrlenWebMidi = (() => {  // var: a property of the window, as PyrlenPage
  const INPUT = 0;
  let access = null;
  let asking = null;  // the request in progress, so that two presses ask once
  let problem = 'the page has not asked for MIDI access yet';
  const handlers = new Map();  // input id -> message handler
  // A port's close in progress, by direction and id: Firefox refuses to open
  // a port again while its close has not finished (the search closes the
  // pair it probed, and the update opens it again at once).
  const closing = new Map();
  const closeKey = (direction, id) => `${direction}:${id}`;
  const closePort = (direction, id, port) => {
    const done = port.close().catch(() => {});
    closing.set(closeKey(direction, id), done);
    done.then(() => { if (closing.get(closeKey(direction, id)) === done) closing.delete(closeKey(direction, id)); });
  };
  // "?trace" in the page's address: every port call and message in the
  // browser's console, for whoever looks into a controller that does not answer.
  const tracing = new URLSearchParams(location.search).has('trace');
  const hex = (bytes) => Array.from(bytes.slice(0, 24), (b) => b.toString(16).padStart(2, '0')).join(' ') +
    (bytes.length > 24 ? ` ... (${bytes.length} bytes)` : '');
  const trace = (...what) => { if (tracing) console.log(`midi: [${performance.now().toFixed(1)}]`, ...what); };

  const ports = (direction) => (direction === INPUT ? access.inputs : access.outputs);
  const portOf = (direction, id) => (access ? ports(direction).get(id) : undefined);

  // What went wrong when asking for access, in the page's words. The kinds:
  // 'firefox-addon' (Firefox wants its site-permission add-on, which it
  // offers only while a MIDI device is connected), 'denied' (the owner or a
  // policy said no), 'no-midi-system' (the browser found no MIDI system on
  // this computer), 'failed' (anything else).
  function classify(error, firefox) {
    const name = error && error.name;
    const message = String((error && error.message) || '');
    if (name === 'SecurityError' && (firefox || /add-on/i.test(message))) return 'firefox-addon';
    if (name === 'NotAllowedError' || name === 'SecurityError' || name === 'AbortError') return 'denied';
    if (name === 'InvalidStateError' || name === 'NotSupportedError') return 'no-midi-system';
    return 'failed';
  }

  return {
    granted: () => access !== null,

    // Asks the browser for MIDI access with SysEx: { ok: true } or
    // { ok: false, kind, detail }. Once granted, the access is kept.
    async ask(firefox) {
      if (access) return { ok: true };
      if (typeof navigator.requestMIDIAccess !== 'function') {
        problem = 'this browser has no Web MIDI';
        return { ok: false, kind: 'no-web-midi', detail: '' };
      }
      if (!asking) {
        asking = navigator.requestMIDIAccess({ sysex: true }).then(
          (granted) => { access = granted; problem = ''; return { ok: true }; },
          (error) => {
            const detail = `${error && error.name}: ${error && error.message}`;
            problem = `the browser gave no MIDI access (${detail})`;
            return { ok: false, kind: classify(error, firefox), detail };
          }).finally(() => { asking = null; });
      }
      return asking;
    },

    problem: () => problem,

    // "id\x1fname\x1e" for every port of one direction, in the browser's order.
    listText(direction) {
      if (!access) return '';
      let text = '';
      for (const port of ports(direction).values()) {
        if (port.state !== 'connected') continue;
        text += `${port.id}\x1f${port.name || ''}\x1e`;
      }
      trace('listed', direction === INPUT ? 'inputs' : 'outputs', JSON.stringify(text));
      return text;
    },

    // Opens a port; answer(code) later: 1 open, 2 gone, 3 in use, 4 failed.
    open(direction, id, answer) {
      const port = portOf(direction, id);
      if (!port || port.state !== 'connected') return answer(2);
      (closing.get(closeKey(direction, id)) || Promise.resolve()).then(() => port.open()).then(
        () => { trace('opened', port.type, port.name, port.id); answer(port.state === 'connected' ? 1 : 2); },
        (error) => { trace('open failed', port.type, port.name, String(error)); answer(error && error.name === 'InvalidAccessError' ? 3 : 4); });
    },

    connected(direction, id) {
      const port = portOf(direction, id);
      return port && port.state === 'connected' ? 1 : 0;
    },

    // handler(data) gets the bytes of every message the input receives.
    attachInput(id, handler) {
      const port = portOf(INPUT, id);
      if (!port) return;
      handlers.set(id, handler);
      port.onmidimessage = (event) => { if (tracing) trace('in', port.name, hex(event.data)); handler(event.data); };
    },

    detachInput(id) {
      handlers.delete(id);
      const port = portOf(INPUT, id);
      if (!port) return;
      port.onmidimessage = null;
      closePort(INPUT, id, port);
    },

    close(direction, id) {
      const port = portOf(direction, id);
      if (port) closePort(direction, id, port);
    },

    // bytes: a Uint8Array of its own (not a view of shared memory, which
    // send refuses). The answers of open: 1 sent, 2 the port is gone, 4 refused.
    send(id, bytes) {
      const port = portOf(1, id);
      if (!port || port.state !== 'connected') return 2;
      try {
        if (tracing) trace('out', port.name, hex(bytes));
        port.send(bytes);
        return 1;
      } catch (error) {
        return port.state === 'connected' ? 4 : 2;
      }
    },
  };
})();
