// The operator's console as a browser page, driven by the end-to-end test over a WebSocket to the
// server that served this page (127.0.0.1). The page makes the offer: a recvonly VP8 video transceiver
// and the control channel. The test signs the descriptor over the offer's DTLS fingerprint, carries
// the offer, the answer and the candidates through the signalling server, and tells the page what to
// send on the control channel. The page reports what it receives, its connection states and, on
// request, its statistics.
//
// Loaded as console.html?click, it is the operator's console of a benchmark: it makes its offer only
// when told "connect" (the operator's click), with the control and input channels as the operator's
// console has them, and again at every "connect"; beforehand it makes and closes one peer connection,
// so that a session measures the host and not the browser's start. Every session reports, in
// milliseconds after the click, when the offer was made, the answer applied, the connection up, the
// screen list received, the first video packet received (the track unmutes) and the first picture
// shown (the video element's first frame).
'use strict';

const bridge = new WebSocket(`ws://${location.host}/bridge`);
const video = document.getElementById('screen');
const onClick = location.search === '?click';
let pc = null;
let control = null;
let click = 0;
let times = {};

function tell(msg) {
  if (bridge.readyState === WebSocket.OPEN) bridge.send(JSON.stringify(msg));
}

function mark(name) {
  if (name in times) return;
  times[name] = performance.now() - click;
  if (Object.keys(times).length === 6) tell({t: 'times', times});
}

window.addEventListener('error', (e) => tell({t: 'error', text: `${e.message} (${e.filename}:${e.lineno})`}));
window.addEventListener('unhandledrejection', (e) => tell({t: 'error', text: String(e.reason)}));

function onlyVP8(transceiver) {
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx');
  transceiver.setCodecPreferences(codecs);
}

// Chromium shows its own host candidates only to a page that may use the camera; without them the
// host could reach the page only through the candidates it learns from the page's checks. The test
// starts Chromium with a fake camera and the prompt answered, so nothing real is opened here.
async function camera() {
  (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach((t) => t.stop());
}

async function warm() {
  await camera();
  const first = new RTCPeerConnection();
  onlyVP8(first.addTransceiver('video', {direction: 'recvonly'}));
  first.createDataChannel('control');
  await first.setLocalDescription(await first.createOffer());
  first.close();
  tell({t: 'ready'});
}

async function start() {
  if (pc) pc.close();
  click = performance.now();
  times = {};
  pc = new RTCPeerConnection();
  const transceiver = pc.addTransceiver('video', {direction: 'recvonly'});
  onlyVP8(transceiver);
  transceiver.receiver.track.onunmute = () => mark('packet');
  control = pc.createDataChannel('control');
  control.onopen = () => tell({t: 'control-open'});
  control.onclose = () => tell({t: 'control-close'});
  control.onmessage = (e) => {
    tell({t: 'control', text: typeof e.data === 'string' ? e.data : null});
    if (typeof e.data === 'string' && JSON.parse(e.data).k === 'monitors') mark('monitors');
  };
  if (onClick) pc.createDataChannel('input');

  pc.ontrack = (e) => {
    video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
    video.requestVideoFrameCallback(() => mark('picture'));
    video.play().catch((err) => tell({t: 'error', text: `play: ${err}`}));
    tell({t: 'track', kind: e.track.kind, streams: e.streams.map((s) => s.id)});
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

// What the test checks: the decoded video, the codec, and the certificate the host showed.
async function stats() {
  const report = await pc.getStats();
  const out = {};
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.framesDecoded = s.framesDecoded || 0;
      out.keyFramesDecoded = s.keyFramesDecoded || 0;
      out.frameWidth = s.frameWidth || 0;
      out.frameHeight = s.frameHeight || 0;
      out.packetsReceived = s.packetsReceived || 0;
      if (s.codecId && report.has(s.codecId)) out.codec = report.get(s.codecId).mimeType;
    }
    if (s.type === 'transport' && s.remoteCertificateId && report.has(s.remoteCertificateId)) {
      const cert = report.get(s.remoteCertificateId);
      out.remoteCertificate = {alg: cert.fingerprintAlgorithm, fingerprint: cert.fingerprint};
    }
  });
  out.videoWidth = video.videoWidth;
  out.videoHeight = video.videoHeight;
  return out;
}

async function handle(m) {
  switch (m.t) {
    case 'connect':
      await start();
      break;
    case 'answer':
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      mark('answer');
      tell({t: 'answered'});
      break;
    case 'ice':
      await pc.addIceCandidate(m.candidate);
      break;
    case 'send':
      control.send(m.text);
      break;
    case 'stats':
      tell({t: 'stats', stats: await stats()});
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
bridge.onopen = () => (onClick ? warm() : camera().then(start)).catch((err) => tell({t: 'error', text: `start: ${err}`}));
