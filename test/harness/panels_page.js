// A bare console page for checking the console's panels against a host: it makes the offer (recvonly
// VP8, the control channel and an input channel), then attaches the panels with their own channels, and
// is driven over a WebSocket to the script that served it: the script carries offer, answer and
// candidates, and runs snippets of JavaScript in the page ("eval") to act as the operator.
'use strict';

const bridge = new WebSocket(`ws://${location.host}/bridge`);
const video = document.getElementById('screen');
let pc = null;
let input = null;

function tell(msg) {
  if (bridge.readyState === WebSocket.OPEN) bridge.send(JSON.stringify(msg));
}

window.addEventListener('error', (e) => tell({t: 'error', text: `${e.message} (${e.filename}:${e.lineno})`}));
window.addEventListener('unhandledrejection', (e) => tell({t: 'error', text: String(e.reason)}));

async function start() {
  (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach((t) => t.stop());
  pc = new RTCPeerConnection();
  const tr = pc.addTransceiver('video', {direction: 'recvonly'});
  tr.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx'));
  const control = pc.createDataChannel('control');
  const listeners = [];
  control.onmessage = (e) => {
    tell({t: 'control', text: typeof e.data === 'string' ? e.data : null});
    for (const fn of listeners) fn(e.data);
  };
  input = pc.createDataChannel('input');
  pc.ontrack = (e) => {
    video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
    video.play().catch(() => {});
  };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) tell({t: 'ice', candidate: e.candidate.toJSON()});
  };
  pc.onconnectionstatechange = () => tell({t: 'state', state: pc.connectionState});
  await pc.setLocalDescription(await pc.createOffer());
  tell({t: 'offer', sdp: pc.localDescription.sdp});
  // As the console does: the panels' channels join once the offer has left.
  Panels.attach({
    pc,
    control: {send: (obj) => control.send(JSON.stringify(obj)), listen: (fn) => listeners.push(fn)},
    container: document.getElementById('side'),
    video,
  });
}

async function handle(m) {
  switch (m.t) {
    case 'answer':
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      break;
    case 'ice':
      await pc.addIceCandidate(m.candidate);
      break;
    case 'eval': {
      let value = null;
      let error = null;
      try {
        value = await (0, eval)(`(async () => { ${m.js} })()`);
      } catch (err) {
        error = String(err);
      }
      tell({t: 'eval', n: m.n, value: value === undefined ? null : value, error});
      break;
    }
    default:
      tell({t: 'error', text: `unknown request ${m.t}`});
  }
}

let queue = Promise.resolve();
bridge.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.t === 'eval') {
    handle(m);  // snippets may wait; they do not hold up signalling
    return;
  }
  queue = queue.then(() => handle(m)).catch((err) => tell({t: 'error', text: `${m.t}: ${err}`}));
};
bridge.onopen = () => start().catch((err) => tell({t: 'error', text: `start: ${err}`}));
