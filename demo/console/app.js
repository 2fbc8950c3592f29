// The operator's console of the demonstration server: the list of enrolled PCs, the connection to one
// of them, its screen, and the pointer, keyboard and text over the input channel.
//
// The page makes the WebRTC offer (a receive-only VP8 video, the control channel and the input channel)
// and hands it to the server over the WebSocket /console; the server signs the session for the operator
// and carries the offer, the answer and the candidates between page and PC.
//
// The other panels (panels.js, loaded after this file) plug in through one object:
//   Panels.attach({pc, control, container, video, end})   at connect, before the offer is made: channels
//                                             created there are part of the offer
//     pc         the RTCPeerConnection
//     control    .send(msg) sends one control message (an object);
//                .listen(fn) calls fn(msg) for every control message received (parsed) and gives a
//                function that stops listening; the first message, {k: "monitors"}, comes once the PC has
//                checked the console
//     container  the element the panels draw into
//     video      the element that shows the PC's screen
//     end        ends the session as the page's own end button does
//   Panels.detach()                           at the end of the session
'use strict';

const BMConsole = (() => {
  const $ = (id) => document.getElementById(id);
  const video = $('screen');
  const stateLine = $('state');
  const server = new WebSocket(`ws://${location.host}/console`);

  let pc = null;
  let control = null;
  let input = null;
  let listeners = new Set();
  let connecting = null;    // the device id while a session is set up or running
  let ending = null;        // the timer that closes the connection after a bye
  let monitors = [];
  let lastStats = null;

  function setState(text) {
    stateLine.textContent = text;
  }

  function tell(msg) {
    if (server.readyState === WebSocket.OPEN) server.send(JSON.stringify(msg));
  }

  // --- the list of PCs ---------------------------------------------------------------------------------

  function status(d) {
    if (!d.online) return 'offline';
    if (d.busy) return 'in sessie';
    return d.approved ? 'online' : 'online, nog niet goedgekeurd';
  }

  function showDevices(list) {
    const body = $('devices');
    body.replaceChildren();
    if (!list.length) {
      const row = body.insertRow();
      const cell = row.insertCell();
      cell.colSpan = 5;
      cell.textContent = "Nog geen pc aangemeld.";
      return;
    }
    for (const d of list) {
      const row = body.insertRow();
      row.dataset.device = d.id;
      for (const text of [d.host, d.id, d.build, status(d)]) row.insertCell().textContent = text;
      const button = document.createElement('button');
      button.className = 'connect';
      button.textContent = 'Verbinden';
      button.disabled = !d.online || d.busy || connecting !== null;
      button.onclick = () => connect(d.id).catch((err) => finish(`verbinden mislukt: ${err}`));
      row.insertCell().append(button);
    }
  }

  // --- the session ---------------------------------------------------------------------------------

  function onlyVP8(transceiver) {
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs
        .filter((c) => c.mimeType === 'video/VP8' || c.mimeType === 'video/rtx');
    transceiver.setCodecPreferences(codecs);
  }

  const controlApi = {
    send(msg) {
      if (control && control.readyState === 'open') control.send(JSON.stringify(msg));
    },
    listen(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };

  function onControl(msg) {
    switch (msg.k) {
      case 'monitors':
        monitors = msg.list || [];
        setState('Verbonden');
        video.focus();
        break;
      case 'stats':
        lastStats = msg;
        $('stats').textContent = `${msg.fps ?? 0} beelden/s, codering ${msg.enc_ms ?? 0} ms, CPU ${msg.cpu ?? 0}%`;
        break;
      case 'bye':
        // The PC's last word: the answer to our own bye, or its own end.
        finish(ending ? 'de sessie is beëindigd' : 'de pc beëindigde de sessie');
        break;
    }
    for (const fn of [...listeners]) {
      try {
        fn(msg);
      } catch (err) {
        console.error(err);
      }
    }
  }

  async function connect(deviceId) {
    if (connecting !== null) return;
    connecting = deviceId;
    setState('Verbinden…');
    $('devices-box').hidden = true;
    $('session').hidden = false;
    pc = new RTCPeerConnection();
    onlyVP8(pc.addTransceiver('video', {direction: 'recvonly'}));
    control = pc.createDataChannel('control');
    control.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      onControl(msg);
    };
    input = pc.createDataChannel('input');
    pc.ontrack = (e) => {
      video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
      video.play().catch(() => {});
    };
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) tell({t: 'ice', candidate: e.candidate.toJSON()});
    };
    pc.onconnectionstatechange = () => {
      if (pc && pc.connectionState === 'failed') finish('de verbinding is verbroken');
    };
    if (typeof Panels !== 'undefined') Panels.attach({pc, control: controlApi, container: $('panels'), video, end});
    await pc.setLocalDescription(await pc.createOffer());
    tell({t: 'connect', device: deviceId, sdp: pc.localDescription.sdp});
  }

  function end() {
    if (!pc) return;
    setState('Beëindigen…');
    controlApi.send({k: 'bye'});
    // The PC answers by ending the session at the server; without an answer the page ends it alone.
    ending = setTimeout(() => {
      tell({t: 'leave'});
      finish('de pc antwoordde niet');
    }, 3000);
  }

  function finish(reason) {
    if (ending) clearTimeout(ending);
    ending = null;
    if (pc) {
      if (typeof Panels !== 'undefined') {
        try {
          Panels.detach();
        } catch (err) {
          console.error(err);
        }
      }
      pc.close();
    }
    pc = control = input = null;
    listeners = new Set();
    monitors = [];
    connecting = null;
    video.srcObject = null;
    $('stats').textContent = '';
    $('session').hidden = true;
    $('devices-box').hidden = false;
    setState(`Sessie beëindigd: ${reason}`);
    tell({t: 'devices?'});
  }

  // --- input ---------------------------------------------------------------------------------------

  function sendInput(msg) {
    if (input && input.readyState === 'open') input.send(JSON.stringify(msg));
  }

  // The pointer's place on the picture as 0..65535 each way, or null outside it (the picture keeps its
  // proportions inside the element).
  function position(e) {
    const w = video.videoWidth, h = video.videoHeight;
    if (!w || !h) return null;
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / w, box.height / h);
    const left = box.left + (box.width - w * scale) / 2, top = box.top + (box.height - h * scale) / 2;
    const x = (e.clientX - left) / (w * scale), y = (e.clientY - top) / (h * scale);
    if (x < 0 || x > 1 || y < 0 || y > 1) return null;
    return {x: Math.round(x * 65535), y: Math.round(y * 65535)};
  }

  const buttons = ['l', 'm', 'r'];
  video.addEventListener('mousemove', (e) => {
    const p = position(e);
    if (p) sendInput({k: 'mm', x: p.x, y: p.y});
  });
  video.addEventListener('mousedown', (e) => {
    video.focus();
    const p = position(e);
    if (p) sendInput({k: 'mm', x: p.x, y: p.y});
    if (buttons[e.button]) sendInput({k: 'mb', b: buttons[e.button], d: true});
    e.preventDefault();
  });
  video.addEventListener('mouseup', (e) => {
    if (buttons[e.button]) sendInput({k: 'mb', b: buttons[e.button], d: false});
    e.preventDefault();
  });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    const unit = e.deltaMode === WheelEvent.DOM_DELTA_LINE ? 40 : e.deltaMode === WheelEvent.DOM_DELTA_PAGE ? 800 : 1;
    sendInput({k: 'mw', dx: Math.round(e.deltaX * unit), dy: Math.round(e.deltaY * unit)});
    e.preventDefault();
  }, {passive: false});
  video.addEventListener('keydown', (e) => {
    sendInput({k: 'key', code: e.code, d: true});
    e.preventDefault();
  });
  video.addEventListener('keyup', (e) => {
    sendInput({k: 'key', code: e.code, d: false});
    e.preventDefault();
  });
  // Keys held when the picture loses the keyboard would stay down on the PC.
  video.addEventListener('blur', () => sendInput({k: 'rel'}));

  // Text goes as typed characters, at most 64 to a message.
  function typeText() {
    const chars = [...$('text').value];
    for (let i = 0; i < chars.length; i += 64) sendInput({k: 'txt', s: chars.slice(i, i + 64).join('')});
    $('text').value = '';
  }
  $('text-send').onclick = typeText;
  $('text').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') typeText();
  });
  $('sas').onclick = () => sendInput({k: 'sas'});
  $('end').onclick = end;

  // --- the server ----------------------------------------------------------------------------------

  async function handle(m) {
    switch (m.t) {
      case 'devices':
        showDevices(m.list);
        break;
      case 'answer':
        if (pc) await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
        break;
      case 'ice':
        if (pc) await pc.addIceCandidate(m.candidate);
        break;
      case 'rejected':
        finish(`de pc weigerde de sessie (${m.reason})`);
        break;
      case 'end':
        finish(m.reason);
        break;
      case 'error':
        if (pc) finish(m.text);
        else setState(m.text);
        break;
    }
  }

  // Messages are handled one after the other, so a candidate never overtakes the answer.
  let queue = Promise.resolve();
  server.onmessage = (e) => {
    const m = JSON.parse(e.data);
    queue = queue.then(() => handle(m)).catch((err) => console.error(`${m.t}: ${err}`));
  };
  server.onclose = () => setState('Geen verbinding met de server');

  return {
    connect,
    end,
    get pc() { return pc; },
    get monitors() { return monitors; },
    get stats() { return lastStats; },
  };
})();
