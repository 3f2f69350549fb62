// A stand-in for the browser's Web MIDI, for the page's tests on a machine
// without MIDI hardware (no /dev/snd here). It counts every request for MIDI
// access and answers it as the test says, through window.pyrlenStandIn:
//   mode 'real'        the browser's own requestMIDIAccess (the default)
//   mode 'controller'  access to one port pair, "Pyrlen P1 MIDI 1", behind
//                      which a bare controller answers the updater: ACK and
//                      device info to the probe, ACK to the write request and
//                      to each packet, then IMAGE_OK after the last one;
//                      nakFrom: N refuses packets from N on; ackDelayMs paces it
//   mode 'reject'      fails with rejectName / rejectMessage
//   mode 'pending'     waits until the test calls pyrlenStandIn.settle()
// It reads nothing of the image: what arrives whole is the desktop tests'
// business (pyrlen-sim); this only lets the page go through its states.
// The test sets window.pyrlenStandInConfig before this runs (same script).
(() => {
  const HEAD = [0xf0, 0x00, 0x20, 0x2b, 0x4d, 0x49, 0x44, 0x49, 0x7f];
  const reply = (command) => new Uint8Array([...HEAD, command, 0xf7]);
  const DEVICE_INFO = new Uint8Array([...HEAD, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xf7]);
  const ACK = 0x04, NAK = 0x05, IMAGE_OK = 0x06;

  const control = Object.assign({
    mode: 'real', ackDelayMs: 0, nakFrom: 0, rejectName: 'NotAllowedError', rejectMessage: 'Permission denied',
    calls: 0, packets: 0, sent: [], settle: null,
  }, window.pyrlenStandInConfig || {});
  window.pyrlenStandIn = control;
  const real = Navigator.prototype.requestMIDIAccess;

  function makePort(type, id) {
    return {
      id, type, name: 'Pyrlen P1 MIDI 1', manufacturer: 'Pyrlen', version: '1', state: 'connected',
      connection: 'closed', onmidimessage: null, onstatechange: null,
      open() { this.connection = 'open'; return Promise.resolve(this); },
      close() { this.connection = 'closed'; return Promise.resolve(this); },
      addEventListener() {}, removeEventListener() {},
    };
  }

  function makeAccess() {
    const input = makePort('input', 'in-1');
    const output = makePort('output', 'out-1');
    let expected = 0;
    const answer = (bytes) => setTimeout(() => {
      if (input.onmidimessage) input.onmidimessage({ data: bytes, timeStamp: performance.now() });
    }, control.ackDelayMs);
    output.send = (data) => {
      const bytes = Array.from(data);
      if (bytes.length < 11 || HEAD.some((b, i) => bytes[i] !== b)) return;
      const command = bytes[9];
      control.sent.push(command);
      if (command === 0x01) {
        answer(reply(ACK));
        answer(DEVICE_INFO);
      } else if (command === 0x02) {
        let length = 0;
        for (let i = 0; i < 4; i++) length |= (bytes[17 + i] & 0x7f) << (7 * i);
        expected = Math.ceil(length / 512);
        control.packets = 0;
        answer(reply(ACK));
      } else if (command === 0x03) {
        control.packets += 1;
        if (control.nakFrom && control.packets >= control.nakFrom) {
          answer(reply(NAK));
          return;
        }
        answer(reply(ACK));
        if (control.packets === expected) answer(reply(IMAGE_OK));
      }
    };
    return {
      inputs: new Map([[input.id, input]]), outputs: new Map([[output.id, output]]), sysexEnabled: true,
      onstatechange: null, addEventListener() {}, removeEventListener() {},
    };
  }

  Object.defineProperty(Navigator.prototype, 'requestMIDIAccess', {
    configurable: true, writable: true,
    value: function (options) {
      control.calls += 1;
      control.lastOptions = options;
      switch (control.mode) {
        case 'controller': return Promise.resolve(makeAccess());
        case 'reject': return Promise.reject(new DOMException(control.rejectMessage, control.rejectName));
        case 'pending':
          return new Promise((resolve, reject) => {
            control.settle = (granted) => {
              control.settle = null;
              if (granted) resolve(makeAccess());
              else reject(new DOMException(control.rejectMessage, control.rejectName));
            };
          });
        default: return real.call(this, options);
      }
    },
  });
})();
