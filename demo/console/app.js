// The operator's console of the demonstration server: the list of enrolled PCs with what each last told
// about itself, the connection to one of them with its stages, its screen with the signs of the
// session's state, and the pointer, keyboard and text over the input channel.
//
// The page makes the WebRTC offer (a receive-only VP8 video, the control channel and the input channel)
// and hands it to the server over the WebSocket /console; the server signs the session for the operator
// and carries the offer, the answer and the candidates between page and PC. The server's WebSocket is
// opened again after it drops, waiting 1 s, then twice as long each time up to 30 s. The certificate of
// the next connection is made ahead, while the page waits, so that a click goes straight to the offer.
//
// A connection goes through four stages, shown over the picture until the first picture and, when one
// fails, with its reason in plain words above the list of PCs:
//   pc       the server reached the PC and handed it the offer  (the server's "offered")
//   offer    the PC checked the offer and answered it          (the server's "answer"; "rejected" names
//                                                                why it refused)
//   path     browser and PC found a network path              (the connection "connected" within
//                                                                limits.pathMs of the answer)
//   picture  the first picture arrived                        (within limits.pictureMs of the path,
//                                                                unless the PC's inventory names nobody
//                                                                logged on: the PC then shows its desktop
//                                                                in this connection once someone logs on,
//                                                                and the page waits for that without a
//                                                                limit, saying so, with a button to stop)
// Once the session stands, a picture that has not changed for limits.stillMs (the PC sends one at least
// every second) is said over the picture and in the state line, with whether the PC still reports.
//
// The other panels (panels.js, loaded after this file) plug in through one object:
//   Panels.attach({pc, control, container, video, end})   at connect, once the offer has left: the
//                                             channels they open join the session without a new offer
//     pc         the RTCPeerConnection
//     control    .send(msg) sends one control message (an object);
//                .listen(fn) calls fn(msg) for every control message received (parsed) and gives a
//                function that stops listening; the first message, {k: "monitors"}, comes once the PC has
//                checked the console
//     container  the element the panels draw into
//     video      the element that shows the PC's screen
//     end        ends the session as the page's own end button does
//   Panels.detach()                           at the end of the session
// What a PC last told about itself (the server's "details") is drawn by pcinfo.js (PcInfo.draw).
//
// Element ids, for scripts that drive the page: #devices (one row per PC, button.connect,
// button.details), #details (what the PC last told: PcInfo's ids), #state, #server (the server
// connection's trouble, hidden while it stands), #outcome (#outcome-title, #outcome-reason, #outcome-stages:
// the last connection that failed, or with class stopped that the operator stopped), #notice (news after a
// session: a restart the PC recorded), #stages (li#stage-pc, -offer, -path, -picture with class busy, done,
// failed or stopped), #stage-note (what the picture stage waits
// for), #stage-stop (stops that wait), #stats (the PC's figures, the whole text also as its title),
// #badges (.badge#badge-view, -block, -privacy, -sas, -still, -keys; -sas with class asked until the PC
// answers, then ok (sent) or warn (refused), or none when it said nothing), #banner, #scroller (the
// picture's scrolling box), #size-fit, #size-actual, #size-full, #end, #sas, #text, #text-send.
// BMConsole.stats is the PC's last statistics message as it came, BMConsole.statsCount how many came;
// BMConsole.hooks.applying lets a script hold a step that applies what the PC sent (below).
'use strict';

const BMConsole = (() => {
  const $ = (id) => document.getElementById(id);
  const video = $('screen');
  const view = $('view');
  const stateLine = $('state');

  // How long a stage may take before the connection counts as failed; how long the picture may stand
  // still before the page says so.
  const limits = {offerMs: 30000, pathMs: 20000, pictureMs: 15000, stillMs: 3000};

  const STAGES = [
    ['pc', 'De pc bereiken'],
    ['offer', 'De pc controleert en aanvaardt de sessie'],
    ['path', 'Een netwerkpad tussen deze browser en de pc'],
    ['picture', 'Het eerste beeld'],
  ];

  // The PC's refusal reasons in plain words.
  const REFUSALS = {
    busy: 'er loopt al een sessie op de pc (misschien vanuit een ander tabblad of venster van deze console: ' +
        'beëindig die sessie daar, of sluit dat tabblad)',
    no_user: 'er is niemand aangemeld op de pc',
    screen_locked: 'het scherm van de pc is vergrendeld',
    no_consent: 'de pc staat nu geen sessies toe',
    consent_denied: 'de gebruiker van de pc weigerde',
    consent_timeout: 'de gebruiker van de pc antwoordde niet op tijd',
    fingerprint_mismatch: 'deze console is niet de console die de operator ondertekende',
    bundle_expired: 'de vertrouwensbundel op de pc is verlopen',
  };

  const RESTARTS = {normal: 'de pc herstart', safe: 'de pc herstart in veilige modus met netwerk'};
  const NOBODY = 'Er is niemand aangemeld op de pc: zonder aangemelde gebruiker is er geen bureaublad om te ' +
      'tonen';
  const NOBODY_WAIT = `${NOBODY}. Er komt beeld zodra iemand zich aanmeldt: deze verbinding blijft daarop wachten`;

  let server = null;
  let serverDelay = 1000;
  let serverRetry = null;   // {timer, tick, at}

  let pc = null;
  let control = null;
  let input = null;
  let listeners = new Set();
  let connecting = null;    // the device id while a session is set up or running
  let ending = null;        // the timer that closes the connection after a bye
  let monitors = [];
  let lastStats = null;     // the PC's last statistics message, as it came
  let statsCount = 0;       // how many came, over all sessions
  let setup = null;         // while the connection is not yet standing: {stages, timer, remote, local}
  let signs = {};           // what the badges show
  let nextCert = null;      // a promise of the next connection's certificate (null when it failed)
  let session = {};         // {restart: mode announced, nobody: the inventory names no user,
                            //  frameAt, controlAt: when the last picture and control message came}
  let stillTimer = null;
  let lastEnd = null;       // {at, restart} of the session the PC ended last: its reason may follow
  let devices = [];
  let shownDetails = null;  // the device whose details are open, with the times they were sent
  let serverRun = null;     // the server's run (a new one after scripts/run was started again)
  const letGo = new WeakMap();  // each connection's steps under way (step), ended when the page lets it go

  // For a script that drives the page (the tour): applying(step), when set, is called as the page begins to
  // apply a step that the PC sent ('answer', 'candidate'), and the step lasts until the promise it gives
  // settles too, so that the script can hold a step at a moment of its choosing.
  const hooks = {applying: null};

  function setState(text) {
    stateLine.textContent = text;
  }

  function tell(msg) {
    if (server && server.readyState === WebSocket.OPEN) server.send(JSON.stringify(msg));
  }

  function prepareCertificate() {
    nextCert = RTCPeerConnection.generateCertificate({name: 'ECDSA', namedCurve: 'P-256'}).catch(() => null);
  }

  // --- the list of PCs ---------------------------------------------------------------------------------

  // The PC ends its connection to the server after every session it took and makes a new one a few
  // seconds later; the server lists it as ending (then as coming back) until that one is up.
  const RETURNING = 'De pc sluit na elke sessie zijn verbinding met de server en maakt binnen enkele seconden ' +
      'een nieuwe; Verbinden kan weer zodra die er is';

  function status(d) {
    if (d.ending) return 'sluit zijn verbinding na de sessie (zo weer online)';
    if (!d.online) return d.returning ? 'offline na de sessie (maakt een nieuwe verbinding)' : 'offline';
    if (d.busy) return 'in sessie';
    return d.approved ? 'online' : 'online, nog niet goedgekeurd (Verbinden keurt de pc goed)';
  }

  // Why Verbinden is grey, or '' when it is not.
  function unavailable(d) {
    if (connecting !== null) return 'Er loopt al een verbinding vanuit deze console';
    if (d.ending || (!d.online && d.returning)) return RETURNING;
    if (!d.online) return 'De pc is niet verbonden met de server';
    if (d.busy) return 'Er loopt al een sessie met deze pc';
    return '';
  }

  function showDevices(list) {
    devices = list;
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
      const why = unavailable(d);
      button.disabled = !!why;
      button.title = why;
      button.onclick = () => connect(d.id).catch((err) => failed(null, `de browser kon de verbinding niet maken: ${err}`));
      const more = document.createElement('button');
      more.className = 'details';
      more.textContent = 'Gegevens';
      more.title = 'Wat de pc het laatst over zichzelf stuurde: de pc-gegevens en het gezondheidsrapport';
      more.onclick = () => {
        shownDetails = {id: d.id, inventory: d.inventory_at, health: d.health_at};
        tell({t: 'details', device: d.id});
      };
      row.insertCell().append(button, ' ', more);
      // Open details follow what the PC sends.
      if (shownDetails && shownDetails.id === d.id &&
          (shownDetails.inventory !== d.inventory_at || shownDetails.health !== d.health_at)) {
        more.onclick();
      }
    }
  }

  function showDetails(m) {
    const box = $('details');
    if (!shownDetails || shownDetails.id !== m.device) return;
    if (typeof PcInfo === 'undefined') {
      box.textContent = 'De gegevens zijn er, maar deze pagina kan ze niet tonen (pcinfo.js ontbreekt).';
    } else {
      PcInfo.draw(box, m, () => {
        shownDetails = null;
        box.replaceChildren();
        box.hidden = true;
      });
    }
    box.hidden = false;
  }

  function notice(text) {
    $('notice').textContent = text || '';
    $('notice').hidden = !text;
  }

  // --- the stages of a connection ------------------------------------------------------------------

  function drawStages(list, into) {
    into.replaceChildren(...list.map(({id, text, state}) => {
      const li = document.createElement('li');
      li.id = into.id === 'stages' ? `stage-${id}` : '';
      li.className = state;
      li.textContent = text;
      return li;
    }));
  }

  // With nobody logged on the PC gives no picture until someone logs on, and then gives it in this
  // connection: the picture stage waits for that without its limit, and says so, with a way to stop.
  // Without that word from the PC the limit holds.
  function stageNote() {
    const waiting = !!setup && !!session.nobody && setup.stages[3].state === 'busy';
    $('stage-note').textContent = waiting ? `${NOBODY_WAIT}.` : '';
    $('stage-note').hidden = !waiting;
    $('stage-stop').hidden = !waiting;
    if (!setup || setup.stages[3].state !== 'busy') return;
    if (waiting) {
      clearTimeout(setup.timer);
      setup.timer = null;
      setState('Wacht op beeld: er is niemand aangemeld op de pc');
    } else if (!setup.timer) {
      setup.timer = setTimeout(() => failed('picture', pictureTrouble()), limits.pictureMs);
    }
  }

  // Marks a stage done and the next one busy, with its time limit.
  function reached(id) {
    if (!setup) return;
    const i = setup.stages.findIndex((s) => s.id === id);
    if (i < 0 || setup.stages[i].state === 'done') return;
    for (let j = 0; j <= i; j++) setup.stages[j].state = 'done';
    clearTimeout(setup.timer);
    setup.timer = null;
    const next = setup.stages[i + 1];
    if (next) {
      next.state = 'busy';
      if (next.id === 'offer') setup.timer = setTimeout(() => failed('offer', 'de pc antwoordde niet op het aanbod'), limits.offerMs);
      if (next.id === 'path') setup.timer = setTimeout(() => failed('path', pathTrouble()), limits.pathMs);
      // The picture stage's limit: set by stageNote, unless the PC said that nobody is logged on.
    }
    drawStages(setup.stages, $('stages'));
    stageNote();
    if (!next) {
      // A picture: someone is logged on now, whatever the PC's inventory said at the start.
      session.nobody = false;
      setup = null;
      view.classList.remove('connecting');
      $('progress').hidden = true;
      setState('Verbonden');
      watchPicture();
    }
  }

  // The addresses of candidates ("10.0.0.2 (host)").
  function address(candidate) {
    const f = String(candidate || '').split(' ');
    return f.length > 7 ? `${f[4]} (${f[7]})` : '?';
  }

  function pathTrouble() {
    const remote = setup ? setup.remote : [], local = setup ? setup.local : [];
    if (!remote.length) {
      return 'de pc gaf geen netwerkadres op. De pc biedt alleen adressen buiten loopback aan; ' +
          'zonder een ander netwerkadres (een netwerkkaart, of een veth-koppeling) is hij niet te bereiken';
    }
    if (!local.length) return `deze browser gaf geen netwerkadres op (de pc bood ${remote.join(', ')})`;
    return `geen van de adressen verbindt: de pc bood ${remote.join(', ')}, deze browser ${local.join(', ')}`;
  }

  function pictureTrouble() {
    if (session.controlAt) {
      return 'er kwam geen beeld van de pc, al antwoordt hij wel: er is misschien niemand aangemeld, of de ' +
          'schermopname op de pc draait niet (het log van de pc zegt waarom)';
    }
    return 'er kwam geen beeld en geen bericht van de pc over de verbinding';
  }

  // The connection did not come to stand: the stage it failed in (the busy one when none is named) and why.
  // why, when given, is what the server's log says in place of the stage and the reason. stopped: the
  // operator stopped it, which is no failure.
  function failed(id, reason, why, stopped = false) {
    if (!setup) {
      if (pc) finish(reason);
      return;
    }
    const stages = setup.stages;
    const at = stages.find((s) => s.id === id) || stages.find((s) => s.state === 'busy') || stages[0];
    at.state = stopped ? 'stopped' : 'failed';
    // The server's log, which scripts/run prints, says why the console let the session go.
    tell({t: 'leave', why: why || `verbinding mislukt bij "${STAGES.find(([sid]) => sid === at.id)[1]}": ${reason}`});
    finish(reason, {reason, stages, stopped});
  }

  // The operator stops the set-up: while nobody is logged on at the PC (the stage's button) or at any stage
  // (the end button).
  function stopWaiting() {
    if (!setup || !session.nobody) return;
    const why = 'er is niemand aangemeld op de pc';
    failed('picture', `u stopte het wachten op beeld: ${why}`, `de operator stopte het wachten op beeld: ${why}`, true);
  }

  function stopSetup() {
    const at = setup.stages.find((s) => s.state === 'busy') || setup.stages[0];
    failed(null, `u stopte het opzetten bij "${at.text}"`, `de operator stopte het opzetten bij "${at.text}"`, true);
  }

  // --- signs over the picture ------------------------------------------------------------------------

  function drawBadges() {
    const list = [];
    if (signs.privacy) list.push(['privacy', 'alert', 'Privacyscherm aan: de gebruiker ziet een zwart scherm']);
    if (signs.block) list.push(['block', 'warn', 'Muis en toetsenbord van de pc zijn geblokkeerd']);
    if (signs.view) list.push(['view', '', 'Alleen meekijken: bedienen staat uit']);
    if (signs.still) list.push(['still', 'warn', signs.still]);
    if (signs.sas) list.push(['sas', signs.sas.cls, signs.sas.text]);
    if (signs.keys) list.push(['keys', '', signs.keys]);
    $('badges').replaceChildren(...list.map(([id, cls, text]) => {
      const b = document.createElement('div');
      b.id = `badge-${id}`;
      b.className = `badge ${cls}`;
      b.textContent = text;
      return b;
    }));
  }

  function banner(text) {
    $('banner').textContent = text || '';
    $('banner').hidden = !text;
  }

  // A chosen screen takes a moment: a banner until the picture changes size or a fresh picture arrives.
  function switching() {
    if (signs.switchTimer) clearTimeout(signs.switchTimer);
    const asked = performance.now();
    banner('Ander scherm wordt geopend…');
    const over = () => {
      if (!signs.switchTimer) return;
      clearTimeout(signs.switchTimer);
      signs.switchTimer = null;
      video.removeEventListener('resize', over);
      banner('');
    };
    signs.switchTimer = setTimeout(over, 5000);
    video.addEventListener('resize', over, {once: true});
    const look = () => {
      if (!signs.switchTimer) return;
      if (performance.now() - asked > 300) over();
      else video.requestVideoFrameCallback(look);
    };
    video.requestVideoFrameCallback(look);
  }

  // Ctrl+Alt+Del: asked, then what the PC said of it (the server reads it in the PC's log), or that it
  // said nothing.
  function sasShown(cls, text, ms) {
    clearTimeout(signs.sasTimer);
    signs.sas = {cls, text};
    drawBadges();
    signs.sasTimer = setTimeout(() => {
      if (cls === 'asked') {
        sasShown('', 'Ctrl+Alt+Del gevraagd; de pc meldde niet of het lukte', 8000);
        return;
      }
      signs.sas = null;
      drawBadges();
    }, ms);
  }

  function sasAnswered(m) {
    if (!signs.sas || signs.sas.cls !== 'asked') return;
    if (m.ok) {
      sasShown('ok', 'Ctrl+Alt+Del verstuurd: de pc toont zijn beveiligde scherm', 8000);
    } else {
      const policy = (m.text || '').includes('SoftwareSASGeneration') ?
        '. De installatie van de host zet dat beleid aan; staat het toch uit, dan kan de beheerder van de pc het aanzetten' : '';
      sasShown('warn', `Ctrl+Alt+Del niet verstuurd: ${m.text || 'de pc weigerde'}${policy}`, 15000);
    }
  }

  // The picture's watch: the PC sends a picture at least every second, also of a screen that does not
  // change, so a picture that stands still longer is news, with whether the PC still reports at all.
  function watchPicture() {
    session.frameAt = performance.now();
    const seen = () => {
      if (!pc) return;
      session.frameAt = performance.now();
      video.requestVideoFrameCallback(seen);
    };
    video.requestVideoFrameCallback(seen);
    stillTimer = setInterval(() => {
      if (!pc || setup || ending) return;
      const now = performance.now();
      // A hidden page gets no pictures drawn: it counts from when it shows again.
      if (document.visibilityState !== 'visible') session.frameAt = now;
      const still = now - session.frameAt;
      let text = null;
      if (still >= limits.stillMs) {
        const quiet = now - (session.controlAt || 0);
        text = quiet < 2500 ?
          `Het beeld staat ${Math.round(still / 1000)} s stil: de pc is bereikbaar maar stuurt geen nieuw beeld ` +
            '(de schermopname op de pc reageert niet)' :
          `Het beeld staat ${Math.round(still / 1000)} s stil: al ${Math.round(quiet / 1000)} s geen bericht van ` +
            'de pc (de verbinding hapert)';
      }
      if (text === (signs.still || null)) return;
      signs.still = text;
      drawBadges();
      setState(text ? 'Verbonden, maar het beeld staat stil' : 'Verbonden');
    }, 500);
  }

  // The first picture as the receiver's statistics count it: a page in the background draws no pictures,
  // so requestVideoFrameCallback waits until it shows again, while the statistics count them hidden too.
  async function firstDecoded(mine) {
    while (pc === mine && setup) {
      let decoded = 0;
      try {
        (await mine.getStats()).forEach((r) => {
          if (r.type === 'inbound-rtp' && r.kind === 'video') decoded = r.framesDecoded || 0;
        });
      } catch {
        return;
      }
      if (decoded > 0 && pc === mine) {
        reached('picture');
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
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
      if (control && control.readyState === 'open') {
        control.send(JSON.stringify(msg));
        if (msg.k === 'monitor') switching();
      }
    },
    listen(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };

  function onControl(msg) {
    session.controlAt = performance.now();
    switch (msg.k) {
      case 'monitors':
        monitors = msg.list || [];
        video.focus();
        break;
      case 'stats': {
        lastStats = msg;
        statsCount++;
        // A figure of 0 is left out of the message. The encode time is there only where the PC measured
        // it: a PC whose helper encodes (in a process of its own) reports none. The CPU figure is the
        // service process's share of the whole PC, all its processors together, and leaves that helper
        // out. The line is cut where the window is narrow: its whole text shows on hover.
        const figure = (v) => String(v ?? 0).replace('.', ',');
        const text = `${figure(msg.fps)} beelden/s, ` +
            (typeof msg.enc_ms === 'number' ? `codering ${figure(msg.enc_ms)} ms, ` : '') +
            `CPU van het dienstproces: ${figure(msg.cpu)} % van de hele pc ` +
            '(zonder de helper die het beeld opneemt en codeert)';
        $('stats').textContent = text;
        $('stats').title = text;
        break;
      }
      case 'view':
      case 'block':
      case 'privacy':
        signs[msg.k] = !!msg.on;
        drawBadges();
        break;
      case 'restarting':
        session.restart = msg.mode || 'normal';
        break;
      case 'bye':
        // The PC's last word: the answer to our own bye, or its own end (whose reason the server may
        // tell a moment later).
        if (setup) {
          failed(null, 'de pc beëindigde de sessie tijdens het opzetten' +
              (session.nobody ? `. ${NOBODY}` : ' (de reden staat in het log van de pc)'));
        } else if (ending) {
          finish('u heeft de sessie beëindigd');
        } else {
          const restart = session.restart;
          finish(restart ? RESTARTS[restart] || RESTARTS.normal : 'de pc beëindigde de sessie');
          lastEnd = {at: performance.now(), restart};
        }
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

  // A step of the connection mine (making or applying a description, adding a candidate): its value, or
  // null once the page has let mine go. A connection closed while a step runs may leave that step
  // unsettled for good, and the server's messages are handled one after the other: none of them may wait
  // on a connection that is gone. A step that fails after its connection was let go is no news.
  function step(mine, work, kind = '') {
    const held = kind && hooks.applying ? hooks.applying(kind) : null;
    const done = Promise.all([work, held]).then(([value]) => (pc === mine ? {value} : null), (err) => {
      if (pc === mine) throw err;
      return null;
    });
    return Promise.race([done, new Promise((resolve) => {
      if (pc !== mine) resolve(null);
      else letGo.get(mine).push(() => resolve(null));
    })]);
  }

  async function connect(deviceId) {
    if (connecting !== null) return;
    connecting = deviceId;
    setState('Verbinden…');
    $('outcome').hidden = true;
    notice('');
    $('devices-box').hidden = true;
    $('session').hidden = false;
    setup = {stages: STAGES.map(([id, text]) => ({id, text, state: ''})), timer: null, remote: [], local: []};
    setup.stages[0].state = 'busy';
    setup.timer = setTimeout(() => failed('pc', 'de server bracht het aanbod niet bij de pc'), limits.offerMs);
    drawStages(setup.stages, $('stages'));
    $('progress').hidden = false;
    view.classList.add('connecting');
    signs = {};
    session = {};
    lastEnd = null;
    stageNote();
    drawBadges();
    banner('');
    const certificate = await nextCert;
    prepareCertificate();
    if (connecting !== deviceId || !setup) return;  // given up meanwhile
    pc = new RTCPeerConnection(certificate ? {certificates: [certificate]} : {});
    // What a connection that the page has let go still delivers (a message that was on its way when it
    // closed, such as the PC's bye after a failed set-up) is not news of the page's session.
    const mine = pc;
    letGo.set(mine, []);
    onlyVP8(pc.addTransceiver('video', {direction: 'recvonly'}));
    control = pc.createDataChannel('control');
    control.onmessage = (e) => {
      if (pc !== mine || typeof e.data !== 'string') return;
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
      if (pc !== mine) return;
      video.srcObject = e.streams.length ? e.streams[0] : new MediaStream([e.track]);
      video.play().catch(() => {});
      video.requestVideoFrameCallback(() => reached('picture'));
      firstDecoded(mine);
    };
    pc.onicecandidate = (e) => {
      if (pc === mine && e.candidate && e.candidate.candidate) {
        if (setup) setup.local.push(address(e.candidate.candidate));
        tell({t: 'ice', candidate: e.candidate.toJSON()});
      }
    };
    pc.onconnectionstatechange = () => {
      if (pc !== mine) return;
      if (pc.connectionState === 'connected') reached('path');
      if (pc.connectionState === 'failed') {
        if (setup) failed('path', pathTrouble());
        else finish('de verbinding met de pc is verbroken');
      }
    };
    const offer = await step(mine, mine.createOffer());
    if (!offer || !await step(mine, mine.setLocalDescription(offer.value))) return;
    tell({t: 'connect', device: deviceId, sdp: pc.localDescription.sdp});
    // The panels, and the channels they open, once the offer is on its way: the picture needs none of them.
    const dev = devices.find((d) => d.id === deviceId);
    if (typeof Panels !== 'undefined') {
      Panels.attach({pc, control: controlApi, container: $('panels'), video, end, pcLog: dev && dev.log});
    }
  }

  function end() {
    if (!pc) return;
    if (setup) {
      if (session.nobody) stopWaiting();
      else stopSetup();
      return;
    }
    setState('Beëindigen…');
    tell({t: 'ending'});
    controlApi.send({k: 'bye'});
    // The PC answers by ending the session at the server; without an answer the page ends it alone.
    ending = setTimeout(() => {
      tell({t: 'leave', why: 'de operator beëindigde de sessie; de pc antwoordde niet'});
      finish('u heeft de sessie beëindigd; de pc antwoordde niet');
    }, 3000);
  }

  // outcome: {reason, stages} of a connection that failed, shown above the list of PCs.
  function finish(reason, outcome) {
    if (ending) clearTimeout(ending);
    ending = null;
    if (setup && setup.timer) clearTimeout(setup.timer);
    setup = null;
    clearInterval(stillTimer);
    stillTimer = null;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (pc) {
      if (typeof Panels !== 'undefined') {
        try {
          Panels.detach();
        } catch (err) {
          console.error(err);
        }
      }
      pc.close();
      for (const resolve of letGo.get(pc) || []) resolve();
      letGo.delete(pc);
    }
    pc = control = input = null;
    listeners = new Set();
    monitors = [];
    connecting = null;
    for (const t of [signs.sasTimer, signs.switchTimer]) clearTimeout(t);
    signs = {};
    drawBadges();
    banner('');
    stageNote();
    video.srcObject = null;
    view.classList.remove('connecting');
    $('stats').textContent = '';
    $('stats').title = '';
    $('session').hidden = true;
    $('devices-box').hidden = false;
    if (outcome) {
      $('outcome-reason').textContent = `${outcome.reason[0].toUpperCase()}${outcome.reason.slice(1)}.`;
      drawStages(outcome.stages, $('outcome-stages'));
      $('outcome-title').textContent = outcome.stopped ? 'Verbinding gestopt' : 'Verbinding mislukt';
      $('outcome').classList.toggle('stopped', !!outcome.stopped);
      $('outcome').hidden = false;
      setState(outcome.stopped ? 'Verbinding gestopt' : 'Verbinding mislukt');
    } else {
      // An end while the PC names nobody logged on says so, as the stage did.
      setState(`Sessie beëindigd: ${reason}${session.nobody ? ' (er is niemand aangemeld op de pc)' : ''}`);
    }
    tell({t: 'devices?'});
  }

  // --- the picture's size --------------------------------------------------------------------------

  function size(mode) {
    view.classList.toggle('actual', mode === 'actual');
    $('size-fit').setAttribute('aria-pressed', String(mode === 'fit'));
    $('size-actual').setAttribute('aria-pressed', String(mode === 'actual'));
    window.dispatchEvent(new Event('resize'));  // the pen's canvas follows the picture
  }

  // Full screen takes the keyboard as well (the Keyboard Lock API), so that Ctrl+W, Alt+Tab and the
  // Windows key reach the PC; holding Esc leaves full screen.
  async function fullScreen() {
    if (!pc) return;
    await view.requestFullscreen({navigationUI: 'hide'});
    video.focus();
    try {
      if (!navigator.keyboard || !navigator.keyboard.lock) throw new Error('no keyboard lock');
      await navigator.keyboard.lock();
      signs.keys = 'Volledig scherm: alle toetsen gaan naar de pc; houd Esc ingedrukt om terug te gaan';
    } catch {
      signs.keys = 'Volledig scherm: deze browser houdt toetsen als Alt+Tab zelf; Esc gaat terug';
    }
    drawBadges();
  }

  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement) {
      if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
      signs.keys = null;
      drawBadges();
    }
    window.dispatchEvent(new Event('resize'));
  });
  $('size-fit').onclick = () => size('fit');
  $('size-actual').onclick = () => size('actual');
  $('size-full').onclick = () => fullScreen().catch((err) => {
    signs.keys = `Volledig scherm lukte niet: ${err.message}`;
    drawBadges();
  });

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
  // The PC takes one Ctrl+Alt+Del in 2 s, counted from when each arrives there, and ignores the others: the
  // button rests a second longer, since the first may reach a busy PC later than the next.
  $('sas').onclick = () => {
    if (!input || input.readyState !== 'open') return;
    sendInput({k: 'sas'});
    sasShown('asked', 'Ctrl+Alt+Del gevraagd…', 3000);
    $('sas').disabled = true;
    setTimeout(() => {
      $('sas').disabled = false;
    }, 3000);
  };
  $('end').onclick = end;
  $('stage-stop').onclick = stopWaiting;

  // A reload or a closed tab would end the session: the browser asks first.
  window.addEventListener('beforeunload', (e) => {
    if (!pc) return;
    e.preventDefault();
    e.returnValue = '';
  });

  // --- the server ----------------------------------------------------------------------------------

  async function handle(m) {
    switch (m.t) {
      case 'hello':
        // Another run of the server (scripts/run started again): what the page said of the last run's
        // sessions is old news. A session that still stands goes on between browser and PC.
        if (serverRun !== null && m.run !== serverRun && !pc) {
          $('outcome').hidden = true;
          notice('');
          lastEnd = null;
          setState('Geen sessie');
        }
        serverRun = m.run;
        break;
      case 'devices':
        showDevices(m.list);
        break;
      case 'details':
        showDetails(m);
        break;
      case 'offered':
        reached('pc');
        break;
      case 'answer':
        if (!pc) break;
        if (await step(pc, pc.setRemoteDescription({type: 'answer', sdp: m.sdp}), 'answer')) reached('offer');
        break;
      case 'ice':
        if (!pc) break;
        if (setup) setup.remote.push(address(m.candidate && m.candidate.candidate));
        await step(pc, pc.addIceCandidate(m.candidate), 'candidate');
        break;
      case 'rejected':
        failed('offer', `de pc weigerde de sessie: ${REFUSALS[m.reason] || `de controle ${m.reason || '?'} klopte niet`}`);
        break;
      case 'end':
        if (setup) {
          // The server's words as they are (the PC's reason from its own log, or what the server saw): the
          // stages say where the set-up was.
          failed(null, m.reason);
        } else if (pc) {
          finish(ending ? 'u heeft de sessie beëindigd' : session.restart ? RESTARTS[session.restart] || RESTARTS.normal : m.reason);
        } else if (lastEnd && !lastEnd.restart && performance.now() - lastEnd.at < 10000) {
          // The reason of the end that the PC's bye announced.
          setState(`Sessie beëindigd: ${m.reason}`);
          lastEnd = null;
        }
        break;
      case 'inventory':
        // Only news while the picture is awaited: once it came, someone is logged on.
        session.nobody = !!setup && !(m.logged_on || []).some((u) => u && u !== 'SYSTEM');
        if (session.nobody && typeof Panels !== 'undefined' && Panels.nobodyAtStart) Panels.nobodyAtStart();
        stageNote();
        break;
      case 'sas':
        sasAnswered(m);
        break;
      case 'restart': {
        const what = RESTARTS[m.mode] || RESTARTS.normal;
        notice(`${what[0].toUpperCase()}${what.slice(1)}: ` + (m.record ?
          `in deze demonstratie is het verzoek vastgelegd in ${m.record}` +
            (m.boot_record ? ` en de aanroepen van het opstartconfiguratieprogramma (bcdedit) in ${m.boot_record}` : '') +
            '; deze machine herstart niet.' :
          'de pc nam het verzoek aan.'));
        break;
      }
      case 'error':
        if (setup) failed('pc', `${m.text[0].toLowerCase()}${m.text.slice(1).replace(/\.$/, '')}`);
        else if (!pc) setState(m.text);
        break;
    }
  }

  function serverTrouble(text) {
    $('server').textContent = text || '';
    $('server').hidden = !text;
  }

  function openServer() {
    const ws = new WebSocket(`ws://${location.host}/console`);
    server = ws;
    // Messages are handled one after the other, so a candidate never overtakes the answer; none waits on a
    // connection that the page has let go (step).
    let queue = Promise.resolve();
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      queue = queue.then(() => handle(m)).catch((err) => console.error(`${m.t}: ${err}`));
    };
    ws.onopen = () => {
      serverDelay = 1000;
      serverTrouble('');
      if (stateLine.textContent === 'Verbinden met de server…') setState('Geen sessie');
    };
    ws.onclose = () => {
      if (server !== ws) return;
      server = null;
      // A session being set up needs the server; one that stands goes on between browser and PC.
      if (setup) failed(null, 'de verbinding met de server viel weg');
      const at = Date.now() + serverDelay;
      const tick = () => serverTrouble(
          `Geen verbinding met de server; opnieuw over ${Math.max(0, Math.ceil((at - Date.now()) / 1000))} s`);
      tick();
      clearInterval(serverRetry);
      serverRetry = setInterval(tick, 1000);
      setTimeout(() => {
        clearInterval(serverRetry);
        serverTrouble('Verbinden met de server…');
        openServer();
      }, serverDelay);
      serverDelay = Math.min(serverDelay * 2, 30000);
    };
  }
  prepareCertificate();
  openServer();

  return {
    connect,
    end,
    limits,
    hooks,
    get pc() { return pc; },
    get monitors() { return monitors; },
    get stats() { return lastStats; },
    get statsCount() { return statsCount; },
    get devices() { return devices; },
    get inputOpen() { return !!input && input.readyState === 'open'; },
  };
})();
