// A console page that times one session from the operator's click: it waits for the script that served
// it to say "connect" (the click), then makes the offer as the operator's console does (a receive-only
// VP8 video, the control and input channels) and reports, in milliseconds after the click, when the
// offer was made, the answer applied, the connection up, the screen list received, the first video
// packet received (the track unmutes) and the first picture shown (the video element's first frame).
// The browser's own first peer connection is made and closed when the page loads, so that a session
// measures the host and not the browser's start. Every "connect" starts a new session.
'use strict';

const bridge = new WebSocket(`ws://${location.host}/bridge`);
const video = document.getElementById('screen');
let pc = null;
let control = null;
let click = 0;
let times = {};
let told = false;

function tell(msg) {
  if (bridge.readyState === WebSocket.OPEN) bridge.send(JSON.stringify(msg));
}

function mark(name) {
  if (name in times) return;
  times[name] = performance.now() - click;
  if (!told && ['offer', 'answer', 'connected', 'monitors', 'packet', 'picture'].every((k) => k in times)) {
    told = true;
    tell({t: 'times', times});
  }
}

window.addEventListener('error', (e) => tell({t: 'error', text: `${e.message} (${e.filename}:${e.lineno})`}));
window.addEventListener('unhandledrejection', (e) => tell({t: 'error', text: String(e.reason)}));

function onlyVP8(transceiver) {
  transceiver.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx'));
}

async function warm() {
  // Host candidates are shown only to a page that may use the camera (a fake one, with the prompt answered).
  (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach((t) => t.stop());
  const first = new RTCPeerConnection();
  onlyVP8(first.addTransceiver('video', {direction: 'recvonly'}));
  first.createDataChannel('control');
  await first.setLocalDescription(await first.createOffer());
  first.close();
  tell({t: 'ready'});
}

async function connect() {
  if (pc) pc.close();
  click = performance.now();
  times = {};
  told = false;
  pc = new RTCPeerConnection();
  const transceiver = pc.addTransceiver('video', {direction: 'recvonly'});
  onlyVP8(transceiver);
  transceiver.receiver.track.onunmute = () => mark('packet');
  control = pc.createDataChannel('control');
  control.onmessage = (e) => {
    if (typeof e.data === 'string' && JSON.parse(e.data).k === 'monitors') mark('monitors');
  };
  pc.createDataChannel('input');
  pc.ontrack = (e) => {
    video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
    video.requestVideoFrameCallback(() => mark('picture'));
    video.play().catch((err) => tell({t: 'error', text: `play: ${err}`}));
  };
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) tell({t: 'ice', candidate: e.candidate.toJSON()});
  };
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === 'connected') mark('connected');
    tell({t: 'state', state: pc.connectionState});
  };
  await pc.setLocalDescription(await pc.createOffer());
  mark('offer');
  tell({t: 'offer', sdp: pc.localDescription.sdp});
}

async function handle(m) {
  switch (m.t) {
    case 'connect':
      await connect();
      break;
    case 'answer':
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      mark('answer');
      break;
    case 'ice':
      await pc.addIceCandidate(m.candidate);
      break;
    case 'send':
      control.send(m.text);
      break;
    default:
      tell({t: 'error', text: `unknown request ${m.t}`});
  }
}

// Requests are handled one after the other, so a candidate never overtakes the answer.
let queue = Promise.resolve();
bridge.onmessage = (e) => {
  const m = JSON.parse(e.data);
  queue = queue.then(() => handle(m)).catch((err) => tell({t: 'error', text: `${m.t}: ${err}`}));
};
bridge.onopen = () => warm().catch((err) => tell({t: 'error', text: `warm: ${err}`}));
