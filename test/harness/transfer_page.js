// A console page that times bulk transfers on data channels, to more than one host at a time. Told
// "connect" with a name and the labels of its channels, it makes an offer to that host (a receive-only
// VP8 video and those channels, ordered and reliable); the answer and the candidates carry the name.
// Told "get" or "put" with a name and a label, it moves one file over that channel and reports the
// bytes and the time.
//   "get" asks for a file and counts the binary messages until the end message;
//   "put" offers a file of the given size, waits for the host to be ready, sends it in chunks of
//   16,384 bytes (pausing while more than 1 MiB waits in the channel, resuming at 256 KiB, as the
//   operator's console does) and ends it, then waits for the host's acknowledgement.
// The messages are those of the file channel; a host that only measures the channel answers the same
// shapes ({"k":"ready"}, {"k":"end"}, {"k":"ok"}).
// Told "probe" with a name, it asks that host, until told "unprobe", for a listing on its file channel
// and for a view switch on its control channel, each again half a second after its answer, and then
// reports the answer times ("probed": ls and control, in ms).
'use strict';

const bridge = new WebSocket(`ws://${location.host}/bridge`);
const CHUNK = 16384;
const HIGH_WATER = 1 << 20;
const LOW_WATER = 256 * 1024;
const pcs = {};
const channels = {};  // "name/label" -> channel
const waiting = {};   // "name/label" -> function taking each text message, while a transfer runs
const asked = {};     // "name/label" -> function taking each text message first, while probes run
const probing = {};   // name -> {stop, ls: [ms], control: [ms], done: Promise}

function tell(msg) {
  if (bridge.readyState === WebSocket.OPEN) bridge.send(JSON.stringify(msg));
}

window.addEventListener('error', (e) => tell({t: 'error', text: `${e.message} (${e.filename}:${e.lineno})`}));
window.addEventListener('unhandledrejection', (e) => tell({t: 'error', text: String(e.reason)}));

async function connect(name, labels) {
  (await navigator.mediaDevices.getUserMedia({video: true})).getTracks().forEach((t) => t.stop());
  const pc = new RTCPeerConnection();
  pcs[name] = pc;
  const tr = pc.addTransceiver('video', {direction: 'recvonly'});
  tr.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx'));
  for (const label of labels) {
    const key = `${name}/${label}`;
    const ch = pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    ch.bufferedAmountLowThreshold = LOW_WATER;
    ch.onopen = () => tell({t: 'open', name, label});
    ch.onmessage = (e) => {
      if (asked[key] && typeof e.data === 'string' && asked[key](JSON.parse(e.data))) return;
      if (waiting[key]) waiting[key](e.data);
      else if (typeof e.data === 'string') tell({t: 'text', name, label, text: e.data});
    };
    channels[key] = ch;
  }
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) tell({t: 'ice', name, candidate: e.candidate.toJSON()});
  };
  pc.onconnectionstatechange = () => tell({t: 'state', name, state: pc.connectionState});
  await pc.setLocalDescription(await pc.createOffer());
  tell({t: 'offer', name, sdp: pc.localDescription.sdp});
}

function drained(ch) {
  if (ch.bufferedAmount <= HIGH_WATER) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (ch.bufferedAmount <= HIGH_WATER) {
        ch.removeEventListener('bufferedamountlow', check);
        resolve();
      }
    };
    ch.addEventListener('bufferedamountlow', check);
  });
}

// Resolves with the first text message that pick accepts (parsed); binary messages go to onBinary.
function expect(key, pick, onBinary) {
  return new Promise((resolve, reject) => {
    waiting[key] = (data) => {
      if (typeof data !== 'string') {
        if (onBinary) onBinary(data);
        return;
      }
      const m = JSON.parse(data);
      if (m.k === 'err') {
        delete waiting[key];
        reject(new Error(`the host answered ${data}`));
      } else if (pick(m)) {
        delete waiting[key];
        resolve(m);
      }
    };
  });
}

async function get(key, request) {
  const ch = channels[key];
  let bytes = 0;
  const start = performance.now();
  const end = expect(key, (m) => m.k === 'end', (data) => { bytes += data.byteLength; });
  ch.send(JSON.stringify(request));
  await end;
  return {bytes, ms: performance.now() - start};
}

async function put(key, request, size) {
  const ch = channels[key];
  const chunk = new Uint8Array(CHUNK);
  for (let i = 0; i < CHUNK; i++) chunk[i] = i * 31 % 251;
  const start = performance.now();
  const ready = expect(key, (m) => m.k === 'ready');
  ch.send(JSON.stringify(request));
  await ready;
  for (let sent = 0; sent < size; sent += CHUNK) {
    await drained(ch);
    ch.send(sent + CHUNK <= size ? chunk : chunk.subarray(0, size - sent));
  }
  const ok = expect(key, (m) => m.k === 'ok');
  ch.send(JSON.stringify({k: 'end', id: request.id}));
  await ok;
  return {bytes: size, ms: performance.now() - start};
}

// Sends msg on the channel and resolves with the time to the first text message that pick accepts.
function timed(key, msg, pick) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    asked[key] = (m) => {
      if (!pick(m)) return false;
      delete asked[key];
      resolve(performance.now() - t0);
      return true;
    };
    channels[key].send(JSON.stringify(msg));
  });
}

function probe(name) {
  const p = {stop: false, ls: [], control: []};
  const pause = () => new Promise((ok) => setTimeout(ok, 500));
  const ls = async () => {
    for (let id = 1000000; !p.stop; id++) {
      p.ls.push(await timed(`${name}/file`, {k: 'ls', id}, (m) => m.id === id));
      await pause();
    }
  };
  const control = async () => {
    for (let on = true; !p.stop; on = !on) {
      p.control.push(await timed(`${name}/control`, {k: 'view', on}, (m) => m.k === 'view'));
      await pause();
    }
  };
  p.done = Promise.all([ls(), control()]);
  probing[name] = p;
}

async function handle(m) {
  switch (m.t) {
    case 'connect':
      await connect(m.name, m.labels);
      break;
    case 'answer': {
      const pc = pcs[m.name];
      await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
      for (const c of pc.early || []) await pc.addIceCandidate(c);
      break;
    }
    case 'ice': {
      // A peer may trickle its first candidate before its answer has come here.
      const pc = pcs[m.name];
      if (pc.remoteDescription) await pc.addIceCandidate(m.candidate);
      else (pc.early = pc.early || []).push(m.candidate);
      break;
    }
    case 'get':
      tell({t: 'done', ...(await get(`${m.name}/${m.label}`, m.request))});
      break;
    case 'put':
      tell({t: 'done', ...(await put(`${m.name}/${m.label}`, m.request, m.size))});
      break;
    case 'probe':
      probe(m.name);
      break;
    case 'unprobe': {
      const p = probing[m.name];
      p.stop = true;
      await p.done;
      delete probing[m.name];
      tell({t: 'probed', name: m.name, ls: p.ls, control: p.control});
      break;
    }
    default:
      tell({t: 'error', text: `unknown request ${m.t}`});
  }
}

let queue = Promise.resolve();
bridge.onmessage = (e) => {
  const m = JSON.parse(e.data);
  const job = queue.then(() => handle(m)).catch((err) => tell({t: 'error', text: `${m.t}: ${err}`}));
  // A transfer runs beside the signalling, which must not wait for it.
  if (m.t !== 'get' && m.t !== 'put') queue = job;
};
