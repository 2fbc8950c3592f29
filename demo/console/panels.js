// The operator console's panels beside the picture: chat, clipboard text, drawing over the picture, the
// PC's files, a terminal, and the session's switches (view only, block input, privacy screen, screen
// choice, end). Plain script; it defines window.Panels.
//
//   Panels.attach({pc, control, container, video, end, pcLog})  at connect, best once the offer has left
//   Panels.detach()                                      at the end
//   Panels.nobodyAtStart()                               the PC named nobody logged on as the session began
//
// pc is the RTCPeerConnection to the PC; the panels open their own data channels on it ("chat", "clip",
// "draw", "file", "term": ordered and reliable, as the host accepts them). The offer needs only one data
// channel of its own (the page's control channel): channels opened after it join the same association
// without a new offer, so a page attaches the panels once its offer is on its way. control is the page's control
// channel as {send(obj), listen(fn)} (or onMessage(fn) in place of listen); fn gets each message the PC
// sends on it (an object, or its JSON text) and listen may give a function that stops listening.
// container is the element the panels are drawn in. video (optional) is the element that shows the PC's
// screen, which the drawing pen covers; without it the page's first <video> is used. end (optional) is
// the page's own way to end the session; without it the end button sends {k: "bye"} itself. pcLog
// (optional) is where the PC's own log lies, when the page knows it: a refusal that only that log
// explains names it.
//
// The PC drops everything that comes before it has checked the console's certificate; the first control
// message it sends (the screen list) comes after that check, so the panels hold back what they send
// until a control message has arrived.
//
// Element ids, for scripts that drive the page:
//   chat:       #chat-input (a line), #chat-send, #chat-log (one element per line: .chat-me sent,
//               .chat-pc received)
//   clipboard:  #clip-text (text for the PC's clipboard), #clip-send, #clip-status (sent, on the PC's
//               clipboard, refused), #clip-received (the text the PC copied last), #clip-image (a
//               picture the PC copied)
//   files:      #files-path (a folder; Enter or #files-go lists it, empty lists the starting points),
//               #files-up, #files-home (the starting points), #files-list (one .file-entry per entry with
//               data-name, data-path and data-dir, "true" for a folder; a click opens a folder or
//               downloads a file), #files-upload (file input: uploads into the listed folder; files
//               chosen while a folder is being read wait for it), #files-status, #files-progress (the
//               transfers under way: size, percent, speed), #files-cancel (cancels them; shown while there
//               are any), #files-done (one .transfer line per finished transfer, data-kind "get" or "put",
//               data-bytes, data-ms; a download's with its link)
//   terminal:   #term-screen (the terminal emulator, made when the terminal is first opened: click it
//               and type; its type(text) types, its lines() gives the rows it shows as text), #term-open,
//               #term-close, #term-state, #term-note (why the terminal did not start, when it did not)
//   switches:   #ctl-view, #ctl-block, #ctl-privacy (check boxes, set to what the PC reports),
//               #ctl-monitor (screen choice), #ctl-fps and #ctl-kbps (the picture's frame rate and bit
//               rate the PC is asked for), #ctl-restart-normal and #ctl-restart-safe (shown for the restart
//               modes the PC offers; each asks first with #ctl-restart-yes and #ctl-restart-no),
//               #ctl-restart-status, #ctl-end (ends the session; hidden when the page gives its own end,
//               which it then calls)
//   drawing:    #draw-on (check box: the pen over the picture), #draw-colour, #draw-clear
'use strict';

(function (global) {
  const CHUNK = 16384;            // largest binary message either side sends
  const HIGH_WATER = 1 << 20;     // sending pauses while more than this waits in a channel
  const LOW_WATER = 256 * 1024;
  const CLIP_TEXT_MAX = 1 << 20;  // the PC takes clipboard text up to 1 MiB
  const FILE_MAX = 2 ** 31;       // largest file either way
  const MAX_ID = 2 ** 30;         // request and item ids run 1 .. 2^30
  const TERM_COLS = 100;
  const TERM_ROWS = 30;
  const TERM_KEEP_LINES = 2000;

  // The file channel's refusals in words the operator can act on; "invalid" by what was asked. "busy" has
  // two causes that the channel does not tell apart: another request of this session under way (over
  // in a moment), or the PC's bound of work that may wait on its system (16 file operations and shells
  // in all), filled by earlier sessions' work that may never end; the PC's log says which.
  const FILE_ERRORS = {
    busy: 'de pc is bezig met een ander verzoek, of op de pc wacht nog werk van eerdere sessies dat misschien ' +
        'niet eindigt (bijvoorbeeld op een netwerkschijf die niet antwoordt, of shells die niet te beëindigen ' +
        'zijn; de pc laat er hoogstens 16 wachten en start daarna niets nieuws tot er een eindigt)',
    too_big: 'te groot (tot 2 GiB)',
    canceled: 'geannuleerd', io: 'lees- of schrijffout op de pc, of de verbinding viel weg', exists: 'bestaat al',
    not_found: 'niet gevonden', denied: 'geen toegang: de gebruiker van de pc mag daar niet bij, of er is niemand aangemeld',
  };
  const FILE_INVALID = {
    ls: 'geen map: geef een volledig pad met stationsletter, bijvoorbeeld C:\\Users (of er werden te veel mappen ' +
        'tegelijk gevraagd)',
    get: 'geen gewoon bestand, of geen volledig pad met stationsletter',
    put: 'deze naam of map kan niet, of de overdracht raakte onderweg verstoord',
  };
  // The picture's frame rates and bit rates to choose from; the PC starts with 30 and 2500.
  const FRAME_RATES = [60, 30, 15, 10, 5, 2, 1];
  const BIT_RATES = [20000, 10000, 5000, 2500, 1000, 500, 200];
  const RESTART_MODES = {
    normal: ['Pc herstarten…', 'De pc herstart nu'],
    safe: ['Herstarten in veilige modus…', 'De pc herstart nu in veilige modus met netwerk'],
  };

  let current = null;  // the attached session's state

  // ---- small helpers ----

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('data-')) e.setAttribute(k, v);
      else e[k] = v;
    }
    for (const c of children) e.append(c);
    return e;
  }

  // A JSON object received as text, or null.
  function message(text) {
    try {
      const m = JSON.parse(text);
      return m && typeof m === 'object' ? m : null;
    } catch {
      return null;
    }
  }

  // Where the PC's log says why, for a refusal that the PC explains only there.
  function logSays(s, line) {
    return s.pcLog ? `Het log van de pc zegt welke van de twee (${s.pcLog}, de regel "${line}")` :
      `Het log van de pc zegt welke van de twee (de regel "${line}")`;
  }

  function nextId(n) {
    return n % MAX_ID + 1;
  }

  function formatSize(n) {
    if (n < 1000) return `${n} bytes`;
    const units = ['kB', 'MB', 'GB', 'TB'];
    let v = n / 1000;
    let i = 0;
    while (v >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    return `${v.toFixed(1).replace('.', ',')} ${units[i]}`;
  }

  function joinPath(folder, name) {
    return folder.endsWith('\\') ? folder + name : `${folder}\\${name}`;
  }

  // Resolves once the channel holds at most HIGH_WATER bytes; rejects when it closes.
  function drained(ch) {
    if (ch.bufferedAmount <= HIGH_WATER) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const done = () => {
        ch.removeEventListener('bufferedamountlow', check);
        ch.removeEventListener('close', closed);
      };
      const check = () => {
        if (ch.bufferedAmount <= HIGH_WATER) {
          done();
          resolve();
        }
      };
      const closed = () => {
        done();
        reject(new Error('de verbinding met de pc is gesloten'));
      };
      ch.addEventListener('bufferedamountlow', check);
      ch.addEventListener('close', closed);
    });
  }

  // A data channel of the panels: ordered and reliable (the defaults), binary as ArrayBuffer.
  function channel(s, label) {
    const ch = s.pc.createDataChannel(label);
    ch.binaryType = 'arraybuffer';
    ch.bufferedAmountLowThreshold = LOW_WATER;
    s.channels.push(ch);
    return ch;
  }

  // Resolves once the PC has checked the console's certificate and the channel is open.
  function whenReady(s, ch) {
    return s.verified.then(() => (ch.readyState === 'open' ? undefined : new Promise((resolve, reject) => {
      ch.addEventListener('open', () => resolve(), {once: true});
      ch.addEventListener('close', () => reject(new Error('de verbinding met de pc is gesloten')), {once: true});
    })));
  }

  // A panel's box. Its controls work only once the PC has checked the console and the channel is open:
  // until then they are off and the panel says that it waits. When the PC closes the panel's channel
  // (it does not offer that service, or the session ends), the panel says so and its controls go dull.
  // Call ready() once the controls are in the box.
  function panel(s, title, id, ch) {
    const box = el('section', {class: 'panel', id}, el('h3', {text: title}));
    const wait = el('div', {class: 'status wait', text: 'Wacht op de verbinding met de pc…'});
    let closed = false;
    ch.addEventListener('close', () => {
      if (current !== s) return;
      closed = true;
      box.classList.add('closed');
      wait.remove();
      for (const line of box.querySelectorAll('.status')) line.textContent = '';
      const line = el('div', {class: 'status closed-why', text: closedWhy(s, id)});
      box.append(line);
      s.closedLines.push({id, line});
      for (const c of box.querySelectorAll('input, button, select, textarea')) c.disabled = true;
    });
    box.ready = () => {
      const controls = [...box.querySelectorAll('input, button, select, textarea')].filter((c) => !c.disabled);
      for (const c of controls) c.disabled = true;
      box.append(wait);
      whenReady(s, ch).then(() => {
        if (current !== s || closed) return;
        wait.remove();
        for (const c of controls) c.disabled = false;
      }, () => {});
      return box;
    };
    return box;
  }

  // Why a panel's channel closed, as far as the page knows.
  function closedWhy(s, id) {
    if (id === 'panel-chat' && s.nobody) {
      return 'Niet beschikbaar: deze sessie begon terwijl er niemand was aangemeld op de pc, en de chat opent ' +
          'alleen waar bij het begin van de sessie iemand is aangemeld (ook na een aanmelding blijft hij dicht)';
    }
    return 'Niet beschikbaar: de pc biedt dit niet aan, of de sessie is voorbij';
  }

  // ---- chat ----

  function chatPanel(s) {
    const ch = channel(s, 'chat');
    const log = el('div', {id: 'chat-log', class: 'log'});
    const input = el('input', {id: 'chat-input', type: 'text', maxLength: 1000,
                               placeholder: 'Bericht aan de gebruiker'});
    const send = el('button', {id: 'chat-send', text: 'Versturen'});
    const line = (who, cls, text) => {
      log.append(el('div', {class: cls}, el('b', {text: `${who}: `}), text));
      log.scrollTop = log.scrollHeight;
    };
    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      const m = message(e.data);
      if (!m) return;
      if (m.k === 'msg' && typeof m.t === 'string') line('Gebruiker', 'chat-pc', m.t);
    };
    // A line shows as sent only once the open channel took it.
    const submit = () => {
      const t = input.value.trim();
      if (!t || ch.readyState !== 'open') return;
      try {
        ch.send(JSON.stringify({k: 'msg', t}));
      } catch (err) {
        line('Niet verstuurd', 'chat-failed', `${t} (${err.message})`);
        return;
      }
      input.value = '';
      line('Ik', 'chat-me', t);
    };
    send.onclick = submit;
    input.onkeydown = (e) => {
      if (e.key === 'Enter') submit();
    };
    const p = panel(s, 'Chat', 'panel-chat', ch);
    p.append(log, el('div', {class: 'row'}, input, send));
    return p.ready();
  }

  // ---- clipboard ----

  function clipPanel(s) {
    const ch = channel(s, 'clip');
    const text = el('textarea', {id: 'clip-text', rows: 3, placeholder: 'Tekst voor het klembord van de pc'});
    const send = el('button', {id: 'clip-send', text: 'Naar de pc'});
    const status = el('div', {id: 'clip-status', class: 'status'});
    const received = el('pre', {id: 'clip-received', class: 'log'});
    const image = el('img', {id: 'clip-image', alt: ''});
    image.hidden = true;
    let outId = 0;
    let waiting = null;   // the timer of a text sent that the PC has not yet answered
    let incoming = null;  // {id, mime, size, parts, got}
    const answered = (text) => {
      clearTimeout(waiting);
      waiting = null;
      status.textContent = text;
    };
    s.cleanups.push(() => clearTimeout(waiting));

    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        if (!incoming) return;
        incoming.parts.push(e.data);
        incoming.got += e.data.byteLength;
        if (incoming.got > incoming.size) incoming = null;
        return;
      }
      const m = message(e.data);
      if (!m) return;
      switch (m.k) {
        case 'begin':
          incoming = {id: m.id, mime: m.mime, size: m.size || 0, parts: [], got: 0};
          break;
        case 'end': {
          const item = incoming;
          incoming = null;
          if (!item || item.id !== m.id || item.got !== item.size) break;
          if (item.mime === 'text/plain') {
            received.textContent = new TextDecoder().decode(new Uint8Array(concat(item.parts, item.size)));
            status.textContent = `Gekopieerd op de pc: tekst, ${formatSize(item.size)}`;
          } else if (item.mime === 'image/png') {
            if (image.src) URL.revokeObjectURL(image.src);
            image.src = URL.createObjectURL(new Blob(item.parts, {type: 'image/png'}));
            image.hidden = false;
            status.textContent = `Gekopieerd op de pc: afbeelding, ${formatSize(item.size)}`;
          }
          break;
        }
        case 'ack':
          if (m.id === outId) answered('Op het klembord van de pc gezet');
          break;
        case 'nack':
          if (m.id === outId) answered('De pc weigerde de tekst');
          break;
        case 'too_big':
          status.textContent = 'Op de pc gekopieerd, maar te groot om te versturen ' +
              `(${m.mime === 'image/png' ? 'afbeelding' : 'tekst'})`;
          break;
        default:
          break;
      }
    };

    send.onclick = async () => {
      const bytes = new TextEncoder().encode(text.value);
      if (bytes.length === 0) return;
      if (bytes.length > CLIP_TEXT_MAX) {
        status.textContent = 'Te groot: het klembord van de pc neemt tot 1 MiB tekst';
        return;
      }
      if (ch.readyState !== 'open') return;
      outId = nextId(outId);
      const id = outId;
      answered('Bezig met versturen…');
      try {
        ch.send(JSON.stringify({k: 'begin', id, mime: 'text/plain', size: bytes.length}));
        for (let at = 0; at < bytes.length; at += CHUNK) {
          await drained(ch);
          ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
        }
        ch.send(JSON.stringify({k: 'end', id}));
        // The PC answers whether the text is on its clipboard; without an answer that is not known.
        if (id === outId && !waiting && status.textContent === 'Bezig met versturen…') {
          status.textContent = 'Verstuurd; wacht op de pc…';
          waiting = setTimeout(() => {
            if (id === outId) answered('Geen antwoord van de pc: niet bekend of de tekst op het klembord staat');
          }, 15000);
        }
      } catch (err) {
        answered(`Niet verstuurd: ${err.message}`);
      }
    };

    const p = panel(s, 'Klembord', 'panel-clip', ch);
    p.append(text, el('div', {class: 'row'}, send, status),
             el('div', {class: 'label', text: 'Laatst gekopieerd op de pc:'}), received, image);
    return p.ready();
  }

  function concat(parts, size) {
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(new Uint8Array(p), at);
      at += p.byteLength;
    }
    return out.buffer;
  }

  // ---- drawing ----

  // Pen strokes over the picture go to the PC as lines of at most 32 points, in coordinates 0..65535 of
  // the screen shown; a click without movement is a pointer mark. While drawing, the stroke so far is
  // also traced locally, until the picture shows it.
  function drawPanel(s) {
    const ch = channel(s, 'draw');
    const on = el('input', {id: 'draw-on', type: 'checkbox'});
    const colour = el('select', {id: 'draw-colour'},
                      ...['rood', 'geel', 'groen', 'blauw'].map((n, i) => el('option', {value: String(i), text: n})));
    const clear = el('button', {id: 'draw-clear', text: 'Wissen'});
    const canvas = el('canvas', {id: 'draw-canvas'});
    canvas.style.cssText = 'position:fixed;z-index:10;cursor:crosshair;touch-action:none;display:none';
    document.body.append(canvas);
    s.cleanups.push(() => canvas.remove());
    const TRACE = ['#e61e28', '#fac800', '#14aa3c', '#1e6ee6'];  // the PC's pen colours

    const send = (m) => whenReady(s, ch).then(() => ch.send(JSON.stringify(m)), () => {});

    // Where the picture lies inside the video element (the element keeps the picture's proportions).
    const content = () => {
      const v = s.video;
      const r = v.getBoundingClientRect();
      const vw = v.videoWidth || r.width;
      const vh = v.videoHeight || r.height;
      const scale = Math.min(r.width / vw, r.height / vh) || 1;
      const w = vw * scale;
      const h = vh * scale;
      return {x: r.left + (r.width - w) / 2, y: r.top + (r.height - h) / 2, w, h};
    };
    const toScreen = (e) => {
      const c = content();
      const fx = Math.min(1, Math.max(0, (e.clientX - c.x) / c.w));
      const fy = Math.min(1, Math.max(0, (e.clientY - c.y) / c.h));
      return [Math.round(fx * 65535), Math.round(fy * 65535)];
    };
    // The part of the picture that shows: its box cut by every box around it that clips (a picture at
    // actual size scrolls inside one) and by the window. The pen's layer lies over that part only, so
    // that what lies beside it (the panels, a scroll bar) takes clicks as usual.
    const visible = () => {
      const r = s.video.getBoundingClientRect();
      let l = Math.max(r.left, 0), t = Math.max(r.top, 0);
      let rt = Math.min(r.right, window.innerWidth), b = Math.min(r.bottom, window.innerHeight);
      for (let e = s.video.parentElement; e && e !== document.documentElement; e = e.parentElement) {
        const st = getComputedStyle(e);
        if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
        const er = e.getBoundingClientRect();
        const el0 = er.left + e.clientLeft, et0 = er.top + e.clientTop;
        l = Math.max(l, el0);
        t = Math.max(t, et0);
        rt = Math.min(rt, el0 + e.clientWidth);
        b = Math.min(b, et0 + e.clientHeight);
      }
      return {x: l, y: t, w: Math.max(0, rt - l), h: Math.max(0, b - t)};
    };
    const place = () => {
      if (!s.video) return;
      // In full screen only the full-screen element and what lies inside it is drawn.
      const host = document.fullscreenElement || document.body;
      if (canvas.parentElement !== host) host.append(canvas);
      const r = visible();
      Object.assign(canvas.style, {left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px`,
                                   display: r.w && r.h ? 'block' : 'none'});
      canvas.width = Math.max(1, Math.round(r.w));
      canvas.height = Math.max(1, Math.round(r.h));
    };
    const show = () => {
      canvas.style.display = 'none';
      if (on.checked && s.video) place();
    };
    on.onchange = show;
    const reflow = () => {
      if (on.checked) place();
    };
    window.addEventListener('resize', reflow);
    window.addEventListener('scroll', reflow, true);
    s.cleanups.push(() => {
      window.removeEventListener('resize', reflow);
      window.removeEventListener('scroll', reflow, true);
    });

    let stroke = null;  // {pts: [x, y, ...] not yet sent, moved, last send time}
    const ctx = canvas.getContext('2d');
    const flush = () => {
      if (stroke.pts.length >= 4) {
        send({k: 'line', pts: stroke.pts.slice(), c: Number(colour.value)});
        stroke.pts = stroke.pts.slice(-2);  // the next piece starts where this one ended
        stroke.sentAt = performance.now();
      }
    };
    canvas.onpointerdown = (e) => {
      try {
        canvas.setPointerCapture(e.pointerId);
      } catch {
        // a pointer that is not active any more: the stroke still works inside the picture
      }
      stroke = {pts: toScreen(e), moved: false, sentAt: performance.now(), lx: e.offsetX, ly: e.offsetY};
      ctx.strokeStyle = TRACE[Number(colour.value)];
      ctx.lineWidth = 3;
      ctx.lineCap = 'round';
    };
    canvas.onpointermove = (e) => {
      if (!stroke) return;
      const [x, y] = toScreen(e);
      const n = stroke.pts.length;
      if (Math.abs(x - stroke.pts[n - 2]) + Math.abs(y - stroke.pts[n - 1]) < 64) return;
      stroke.moved = true;
      stroke.pts.push(x, y);
      ctx.beginPath();
      ctx.moveTo(stroke.lx, stroke.ly);
      ctx.lineTo(e.offsetX, e.offsetY);
      ctx.stroke();
      stroke.lx = e.offsetX;
      stroke.ly = e.offsetY;
      // A piece goes out when it is full, and otherwise ten times a second while drawing.
      if (stroke.pts.length >= 64 || performance.now() - stroke.sentAt >= 100) flush();
    };
    const end = (e) => {
      if (!stroke) return;
      if (stroke.moved) {
        flush();
      } else {
        const [x, y] = toScreen(e);
        send({k: 'pt', x, y, c: Number(colour.value)});
      }
      stroke = null;
      // The picture shows the stroke a moment later; the trace goes then.
      setTimeout(() => ctx.clearRect(0, 0, canvas.width, canvas.height), 400);
    };
    canvas.onpointerup = end;
    canvas.onpointercancel = end;
    clear.onclick = () => send({k: 'clear'});

    const p = panel(s, 'Tekenen', 'panel-draw', ch);
    p.append(el('label', {}, on, ' Pen over het beeld'), el('div', {class: 'row'}, colour, clear));
    return p.ready();
  }

  // ---- files ----

  // A transfer's progress: "name: 12,0 MB van 30,0 MB (40 %), 2,5 MB/s".
  function progressText(t) {
    const secs = (performance.now() - t.started) / 1000;
    const pct = t.size ? Math.floor(t.got * 100 / t.size) : 100;
    const rate = secs > 0.2 ? `, ${formatSize(Math.round(t.got / secs))}/s` : '';
    return `${t.name}: ${formatSize(t.got)} van ${formatSize(t.size)} (${pct} %)${rate}`;
  }

  // What a finished transfer took: "30,0 MB in 12,3 s, 2,4 MB/s", "24 bytes in 45 ms, 533 bytes/s"; the
  // rate is worked out from the time as shown, so that the figures agree.
  function tookText(bytes, ms) {
    const shown = ms < 1000 ? Math.max(1, Math.round(ms)) : Math.round(ms / 100) * 100;
    const time = ms < 1000 ? `${shown} ms` : `${(shown / 1000).toFixed(1).replace('.', ',')} s`;
    return `${formatSize(bytes)} in ${time}, ${formatSize(Math.round(bytes * 1000 / shown))}/s`;
  }

  function filesPanel(s) {
    const ch = channel(s, 'file');
    const path = el('input', {id: 'files-path', type: 'text', placeholder: 'Map, bijvoorbeeld C:\\Users'});
    const go = el('button', {id: 'files-go', text: 'Openen'});
    const up = el('button', {id: 'files-up', text: 'Omhoog'});
    const home = el('button', {id: 'files-home', text: 'Begin'});
    const list = el('div', {id: 'files-list', class: 'log'});
    const upload = el('input', {id: 'files-upload', type: 'file', multiple: true});
    const status = el('div', {id: 'files-status', class: 'status'});
    const progress = el('div', {id: 'files-progress', class: 'status'});
    const cancel = el('button', {id: 'files-cancel', text: 'Annuleren'});
    const done = el('div', {id: 'files-done'});
    cancel.hidden = true;
    let id = 0;
    let listing = null;   // {id, first, quiet, path}
    let waiting = null;   // the files chosen while a folder was being read: they go where it opens
    let shown = {path: '', parent: ''};
    let notOpened = '';   // why the last folder asked for did not open, while no folder is listed
    let download = null;  // {id, name, size, parts, got, started, meta}
    let upload1 = null;   // {id, answer} of the upload waiting for an answer
    let putting = null;   // {id, name, size, got, started, cancelled} of the upload being sent
    const uploads = [];
    let uploading = false;
    let drawn = 0;

    const send = (m) => {
      if (ch.readyState !== 'open') return Promise.reject(new Error('de verbinding met de pc is (nog) niet open'));
      ch.send(JSON.stringify(m));
      return Promise.resolve();
    };
    const failed = (code, what) => (code === 'invalid' ? FILE_INVALID[what] :
      code === 'busy' ? `${FILE_ERRORS.busy}. ${logSays(s, '[bestanden] geweigerd')}` : FILE_ERRORS[code]) || code;

    // The transfers under way, at most ten times a second; the cancel button while there are any.
    const showProgress = (now = false) => {
      const t = performance.now();
      if (!now && t - drawn < 100) return;
      drawn = t;
      progress.textContent = [download && download.meta ? progressText(download) : '',
                              putting ? progressText(putting) : ''].filter(Boolean).join(' · ');
      cancel.hidden = !download && !putting && !uploads.length && !waiting;
    };
    const finished = (kind, name, bytes, ms) => {
      const line = el('div', {class: 'transfer', 'data-kind': kind, 'data-bytes': String(bytes), 'data-ms': String(Math.round(ms)),
                              text: `${kind === 'get' ? 'Opgehaald' : 'Verstuurd'}: ${name} (${tookText(bytes, ms)})`});
      done.append(line);
      return line;
    };

    // quiet: a listing refreshed after an upload leaves the upload's message standing.
    const ls = (p, quiet = false) => {
      id = nextId(id);
      listing = {id, first: true, quiet, path: p};
      if (!quiet) status.textContent = waiting ? waitText() : 'Map wordt gelezen…';
      send(p ? {k: 'ls', id, path: p} : {k: 'ls', id}).catch((err) => {
        listing = null;
        status.textContent = `Map niet geopend: ${err.message}`;
        if (!shown.path) notOpened = status.textContent;
        listed(false);
      });
    };
    const get = (p, name) => {
      if (download) {
        status.textContent = `Wacht tot ${download.name} binnen is`;
        return;
      }
      id = nextId(id);
      download = {id, name, size: 0, parts: [], got: 0, started: performance.now(), meta: false};
      status.textContent = `${name} wordt opgehaald…`;
      send({k: 'get', id, path: p}).catch((err) => {
        download = null;
        status.textContent = `${name} niet opgehaald: ${err.message}`;
      });
      showProgress(true);
    };

    const row = (entry) => {
      const full = entry.p || joinPath(shown.path, entry.n);
      const info = entry.d ? 'map' : formatSize(entry.s || 0);
      const when = entry.m ? new Date(entry.m * 1000).toLocaleString('nl-NL') : '';
      const r = el('div', {class: `file-entry ${entry.d ? 'dir' : 'file'}`, 'data-name': entry.n, 'data-path': full,
                           'data-dir': entry.d ? 'true' : 'false', title: full},
                   el('span', {class: 'name', text: entry.d && !entry.p ? `${entry.n}\\` : entry.n}),
                   el('span', {class: 'info', text: info}), el('span', {class: 'info', text: when}));
      r.onclick = () => (entry.d ? ls(full) : get(full, entry.n));
      return r;
    };

    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        if (!download || !download.meta) return;
        download.parts.push(e.data);
        download.got += e.data.byteLength;
        showProgress();
        return;
      }
      const m = message(e.data);
      if (!m) return;
      if (listing && m.id === listing.id && (m.k === 'dir' || m.k === 'err')) {
        if (m.k === 'err') {
          // What was typed stays, to be mended; the list still shows the folder it showed.
          status.textContent = `Map niet geopend: ${failed(m.code, 'ls')}` +
              (shown.path ? ` (de lijst toont nog ${shown.path})` : '');
          if (!shown.path) notOpened = status.textContent;
          listing = null;
          listed(false);
          return;
        }
        if (listing.first) {
          listing.first = false;
          notOpened = '';
          list.replaceChildren();
          shown = {path: m.path || '', parent: m.parent || ''};
          path.value = shown.path;
          up.disabled = !shown.path;
        }
        for (const entry of m.entries || []) list.append(row(entry));
        if (!m.more) {
          const n = list.childElementCount;
          const items = `${n} ${n === 1 ? 'item' : 'items'}`;
          const quiet = listing.quiet;
          listing = null;
          if (m.cut && m.code) {
            // The PC's reading of the folder failed part-way: what it read shows, and why the rest does not.
            // Files that waited for this folder stay here: it may not be the folder it seems.
            status.textContent = `Map niet helemaal gelezen: ${failed(m.code, 'ls')}; ${items} getoond`;
            listed(false, 'de gekozen map werd niet helemaal gelezen');
            return;
          }
          if (!quiet) status.textContent = shown.path ? `${items}${m.cut ? ' (niet alles getoond)' : ''}` : 'Kies een map';
          listed(true);
        }
        return;
      }
      if (download && m.id === download.id) {
        if (m.k === 'meta') {
          download.meta = true;
          download.name = m.name || download.name;
          download.size = m.size || 0;
          download.started = performance.now();
          showProgress(true);
        } else if (m.k === 'end') {
          const d = download;
          download = null;
          const url = URL.createObjectURL(new Blob(d.parts));
          s.urls.push(url);
          const a = el('a', {href: url, download: d.name, text: `${d.name} (${formatSize(d.got)})`});
          finished('get', d.name, d.got, performance.now() - d.started).append(' ', a);
          status.textContent = `Opgehaald: ${d.name}`;
          showProgress(true);
          a.click();
        } else if (m.k === 'err') {
          status.textContent = `${download.name} niet opgehaald: ${failed(m.code, 'get')}`;
          download = null;
          showProgress(true);
        }
        return;
      }
      if (upload1 && m.id === upload1.id && ['ready', 'ok', 'err'].includes(m.k)) upload1.answer(m);
    };

    const answer = (uid) => new Promise((resolve) => {
      upload1 = {id: uid, answer: (m) => {
        upload1 = null;
        resolve(m);
      }};
    });

    // Uploads go one after the other into the folder that was listed when they were chosen. The file is
    // read a mebibyte at a time and sent in pieces of CHUNK bytes.
    const READ = 1 << 20;
    const putOne = async (file, folder) => {
      if (file.size > FILE_MAX) throw new Error(failed('too_big', 'put'));
      id = nextId(id);
      const uid = id;
      let reply = answer(uid);
      await send({k: 'put', id: uid, path: folder, name: file.name, size: file.size});
      let m = await reply;
      if (m.k !== 'ready') throw new Error(failed(m.code, 'put'));
      const t = {id: uid, name: m.name, size: file.size, got: 0, started: performance.now(), cancelled: false};
      putting = t;
      reply = answer(uid);
      try {
        // An answer before the end is a refusal (or the answer to a cancel): the rest is not sent.
        for (let at = 0; at < file.size && upload1 && upload1.id === uid && !t.cancelled; at += READ) {
          const block = new Uint8Array(await file.slice(at, Math.min(at + READ, file.size)).arrayBuffer());
          for (let i = 0; i < block.length && upload1 && upload1.id === uid && !t.cancelled; i += CHUNK) {
            await drained(ch);
            const piece = block.subarray(i, Math.min(i + CHUNK, block.length));
            ch.send(piece);
            t.got += piece.length;
            showProgress();
          }
        }
        if (t.cancelled && upload1 && upload1.id === uid) ch.send(JSON.stringify({k: 'cancel', id: uid}));
        else if (upload1 && upload1.id === uid) ch.send(JSON.stringify({k: 'end', id: uid}));
        m = await reply;
      } finally {
        putting = null;
        showProgress(true);
      }
      if (m.k !== 'ok') throw new Error(failed(m.code, 'put'));
      finished('put', `${t.name} naar ${folder}`, t.got, performance.now() - t.started);
      return t.name;
    };
    const pump = async () => {
      if (uploading) return;
      uploading = true;
      while (uploads.length) {
        const {file, folder} = uploads.shift();
        try {
          const stored = await putOne(file, folder);
          status.textContent = `Verstuurd: ${stored} naar ${folder}`;
          if (shown.path === folder && !listing) ls(folder, true);
        } catch (err) {
          status.textContent = `${file.name} niet verstuurd: ${err.message}`;
        }
        // A refused upload never got under way: nothing more to cancel for it.
        showProgress(true);
      }
      uploading = false;
    };
    const chosenText = (files) => (files.length === 1 ? files[0].name : `${files.length} bestanden`);
    const waitText = () => `${chosenText(waiting)} wacht: ${listing.path ? `de map ${listing.path}` : 'de lijst'} ` +
        `wordt nog gelezen; ${waiting.length === 1 ? 'het gaat' : 'ze gaan'} erheen zodra die open is`;
    const send1 = (files, folder) => {
      for (const file of files) uploads.push({file, folder});
      showProgress(true);
      pump();
    };
    // Files go into the listed folder. While a folder is being read (not a list refreshed after an upload),
    // they wait for it: the operator chose them for the folder asked for, not the one shown before.
    const choose = (files) => {
      if (listing && !listing.quiet) {
        waiting = [...(waiting || []), ...files];
        status.textContent = waitText();
        showProgress(true);
      } else if (!shown.path) {
        // No folder is listed: the files stay here. Why the last one did not open (a refusal that the PC's
        // log explains) stays in view with that, or the operator would only try again.
        status.textContent = notOpened ? `${chosenText(files)} niet verstuurd: er is geen map geopend. ${notOpened}` :
          `${chosenText(files)} niet verstuurd: open eerst de map waar ${files.length === 1 ? 'het' : 'ze'} heen ` +
            `${files.length === 1 ? 'moet' : 'moeten'}`;
      } else {
        send1(files, shown.path);
      }
    };
    // The folder being read opened (ok) or did not (why): the files that waited for it go there, or stay
    // here with the reason.
    const listed = (ok, why = 'de gekozen map werd niet geopend') => {
      const files = waiting;
      if (!files) return;
      waiting = null;
      if (ok && shown.path) {
        send1(files, shown.path);
      } else if (ok) {
        status.textContent = `${chosenText(files)} niet verstuurd: de lijst toont geen map maar de beginpunten; ` +
            `open de map waar ${files.length === 1 ? 'het' : 'ze'} heen ${files.length === 1 ? 'moet' : 'moeten'}`;
      } else {
        status.textContent = `${chosenText(files)} niet verstuurd: ${why}. ${status.textContent}`;
      }
      showProgress(true);  // nothing of them left to cancel
    };
    upload.onchange = () => {
      if (upload.files.length) choose([...upload.files]);
      upload.value = '';
    };
    // Cancels what is under way: the download, the upload being sent and those still waiting.
    cancel.onclick = () => {
      if (download) send({k: 'cancel', id: download.id}).catch(() => {});
      for (const file of waiting || []) done.append(el('div', {text: `${file.name}: niet verstuurd (geannuleerd)`}));
      if (waiting && listing && !listing.quiet) {
        // The status no longer says that they will go to the folder being read.
        status.textContent = `${chosenText(waiting)} niet verstuurd (geannuleerd); ` +
            `${listing.path ? `de map ${listing.path}` : 'de lijst'} wordt nog gelezen`;
      }
      waiting = null;
      if (putting) putting.cancelled = true;
      for (const {file} of uploads.splice(0)) done.append(el('div', {text: `${file.name}: niet verstuurd (geannuleerd)`}));
      showProgress(true);
    };

    go.onclick = () => ls(path.value.trim());
    path.onkeydown = (e) => {
      if (e.key === 'Enter') ls(path.value.trim());
    };
    up.onclick = () => ls(shown.parent);
    home.onclick = () => ls('');

    const p = panel(s, 'Bestanden', 'panel-files', ch);
    p.append(el('div', {class: 'row'}, path, go, up, home), list,
             el('div', {class: 'row'}, el('label', {text: 'Uploaden naar deze map: '}), upload), status,
             el('div', {class: 'row'}, progress, cancel), done);
    p.ready();
    up.disabled = true;
    whenReady(s, ch).then(() => {
      up.disabled = !shown.path;
      if (!listing && !shown.path) ls('');
    }, () => {});
    return p;
  }

  // ---- terminal ----

  // The PC's terminal in a terminal emulator (window.Terminal, served by the demonstration server as
  // xterm.js): keys go to the PC as typed, output is drawn as the PC's programs write it, full-screen
  // programs included. The emulator is made when the terminal is first opened, not before: a session
  // that never opens it never pays for it. It opens at the panel's size, at least 20 x 5 and at most
  // 500 x 200, and follows it.
  function termPanel(s) {
    const ch = channel(s, 'term');
    const screen = el('div', {id: 'term-screen', class: 'term'});
    const openButton = el('button', {id: 'term-open', text: 'Openen'});
    const close = el('button', {id: 'term-close', text: 'Sluiten'});
    const state = el('span', {id: 'term-state', class: 'status', text: 'gesloten'});
    const note = el('div', {id: 'term-note', class: 'status', hidden: true});
    const decoder = new TextDecoder();
    const can = typeof global.Terminal === 'function';
    let term = null;
    let running = false;
    let size = {cols: TERM_COLS, rows: TERM_ROWS};

    // Typed and pasted input goes out no faster than the PC takes it: the PC drops what passes 64 KiB
    // in a second. A bucket of one message (16 KiB) refilled at 40 KiB a second keeps every second's
    // count under that, also when the messages arrive closer together than they left.
    const INPUT_RATE = 40 * 1024;
    const input = Object.assign([], {tokens: CHUNK, at: performance.now(), waiting: 0, total: 0, timer: null});
    let stateText = 'gesloten';
    const showState = (text) => {
      if (text !== undefined) stateText = text;
      const pasting = input.waiting > 0 && input.total > CHUNK;
      state.textContent = pasting ? `${stateText} · plakken ${Math.floor(100 * (input.total - input.waiting) / input.total)} %`
        : stateText;
    };
    const dropInput = () => {
      clearTimeout(input.timer);
      Object.assign(input, {length: 0, waiting: 0, total: 0, timer: null});
    };
    const pump = () => {
      input.timer = null;
      const now = performance.now();
      input.tokens = Math.min(CHUNK, input.tokens + (now - input.at) / 1000 * INPUT_RATE);
      input.at = now;
      while (input.length && running && ch.readyState === 'open') {
        const n = Math.min(input[0].length, CHUNK);
        if (input.tokens < n) break;
        ch.send(input[0].subarray(0, n));
        input.tokens -= n;
        input.waiting -= n;
        if (n === input[0].length) input.shift(); else input[0] = input[0].subarray(n);
      }
      if (!running || ch.readyState !== 'open') dropInput();
      showState();
      if (input.length) {
        const n = Math.min(input[0].length, CHUNK);
        input.timer = setTimeout(pump, Math.max(10, (n - input.tokens) / INPUT_RATE * 1000));
      } else {
        input.total = 0;
      }
    };

    const fits = () => {
      if (!term || !global.TerminalFit) return size;
      const g = global.TerminalFit.proposeGeometry(term);
      if (!g || !(g.cols > 0) || !(g.rows > 0)) return size;
      return {cols: Math.min(500, Math.max(20, g.cols)), rows: Math.min(200, Math.max(5, g.rows))};
    };
    const follow = () => {
      const g = fits();
      if (g.cols === size.cols && g.rows === size.rows) return;
      size = g;
      term.resize(g.cols, g.rows);
      if (running) ch.send(JSON.stringify({k: 'resize', cols: g.cols, rows: g.rows}));
    };

    const emulator = () => {
      if (term || !can) return term;
      screen.replaceChildren();
      term = new global.Terminal({cols: TERM_COLS, rows: TERM_ROWS, scrollback: TERM_KEEP_LINES, cursorBlink: true,
                                  fontFamily: 'monospace', fontSize: 13, rendererType: 'dom'});
      term.open(screen);
      term.on('data', (data) => {
        if (!running) return;
        const bytes = new TextEncoder().encode(data);
        input.push(bytes);
        input.waiting += bytes.length;
        input.total += bytes.length;
        if (!input.timer) pump();
      });
      window.addEventListener('resize', follow);
      return term;
    };
    s.cleanups.push(() => {
      window.removeEventListener('resize', follow);
      if (term) term.destroy();
    });
    screen.append(el('div', {class: 'term-hint', text: can ? 'Openen start een opdrachtregel op de pc.' :
      'Geen terminalemulator: de server biedt xterm.js niet aan (pakket node-xterm)'}));
    // For scripts: text typed as the keyboard types it, and what the emulator shows, line by line.
    screen.type = (text) => {
      if (term) term._core.handler(text);
    };
    screen.lines = () => {
      if (!term) return [];
      const buf = term._core.buffer;
      const out = [];
      for (let y = 0; y < term.rows; y++) out.push(buf.translateBufferLineToString(buf.ydisp + y, true));
      return out;
    };

    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        if (term) term.write(decoder.decode(new Uint8Array(e.data), {stream: true}));
        return;
      }
      const m = message(e.data);
      if (!m) return;
      if (m.k === 'ready') {
        running = true;
        showState(`${m.shell || 'terminal'}${m.user ? ` als ${m.user}` : ''}`);
        openButton.disabled = true;
        close.disabled = false;
        follow();
        if (term) term.focus();
      } else if (m.k === 'err') {
        showState(m.err === 'busy' ? 'al in gebruik' : 'kon niet starten');
        // "start" has two causes that the channel does not tell apart: the shell itself did not start, or
        // the PC's bound of work that may wait on its system is full.
        if (m.err !== 'busy') {
          note.textContent = 'De opdrachtregel kon niet starten: de shell op de pc start niet, of op de pc wacht ' +
              'nog werk van eerdere sessies dat misschien niet eindigt (shells die niet te beëindigen zijn, of ' +
              'bestandsbewerkingen op een netwerkschijf die niet antwoordt; de pc laat er hoogstens 16 wachten en ' +
              `start daarna niets nieuws tot er een eindigt). ${logSays(s, '[opdrachtregel] niet gestart')}.`;
          note.hidden = false;
        }
        openButton.disabled = false;
      } else if (m.k === 'exit') {
        // -1: closed from here or by the session's end; any other code is the shell's own.
        const code = m.code && m.code !== -1 ? m.code : 0;
        running = false;
        dropInput();
        showState(`gesloten${code ? ` (code ${code})` : ''}`);
        if (term) term.write(`\r\n[terminal gesloten${code ? `, code ${code}` : ''}]\r\n`);
        openButton.disabled = false;
        close.disabled = true;
      }
    };
    const open = () => {
      if (running || ch.readyState !== 'open' || !emulator()) return;
      openButton.disabled = true;
      note.hidden = true;
      showState('wordt geopend…');
      size = fits();
      term.resize(size.cols, size.rows);
      ch.send(JSON.stringify({k: 'open', cols: size.cols, rows: size.rows}));
    };
    openButton.onclick = open;
    close.onclick = () => {
      if (running) ch.send(JSON.stringify({k: 'close'}));
    };

    const p = panel(s, 'Opdrachtregel', 'panel-term', ch);
    p.append(screen, el('div', {class: 'row'}, openButton, close, state), note);
    p.ready();
    close.disabled = true;
    if (!can) openButton.disabled = true;
    whenReady(s, ch).then(() => {
      close.disabled = true;
      if (!can) openButton.disabled = true;
    }, () => {});
    return p;
  }

  // ---- session switches ----

  function switchesPanel(s) {
    const view = el('input', {id: 'ctl-view', type: 'checkbox', disabled: true});
    const block = el('input', {id: 'ctl-block', type: 'checkbox', disabled: true});
    const privacy = el('input', {id: 'ctl-privacy', type: 'checkbox', disabled: true});
    const monitor = el('select', {id: 'ctl-monitor', disabled: true});
    const fps = el('select', {id: 'ctl-fps', disabled: true, title: 'Hoeveel beelden per seconde de pc ten hoogste stuurt'},
                   ...FRAME_RATES.map((n) => el('option', {value: String(n), text: `${n} beelden/s`})));
    const kbps = el('select', {id: 'ctl-kbps', disabled: true, title: 'De bitsnelheid van het beeld: hoger is scherper'},
                    ...BIT_RATES.map((n) => el('option', {value: String(n),
                                                          text: `${String(n / 1000).replace('.', ',')} Mbit/s`})));
    fps.value = '30';
    kbps.value = '2500';
    const restarts = el('div', {class: 'row wrap'});
    const restartAsk = el('div', {class: 'row wrap'});
    const restartStatus = el('div', {id: 'ctl-restart-status', class: 'status'});
    restartAsk.hidden = true;
    const end = el('button', {id: 'ctl-end', class: 'end', text: 'Sessie beëindigen'});
    let screens = [];
    let allScreens = false;

    const fillScreens = () => {
      const chosen = monitor.value;
      monitor.replaceChildren(...screens.map((m) => el('option', {
        value: String(m.i), text: `Scherm ${m.i + 1} (${m.w}×${m.h}${m.primary ? ', hoofdscherm' : ''})`})));
      if (allScreens) monitor.append(el('option', {value: '16', text: 'Alle schermen'}));
      if (chosen && [...monitor.options].some((o) => o.value === chosen)) monitor.value = chosen;
      monitor.disabled = monitor.options.length < 2;
    };
    // A restart asks first: the session ends with it.
    const ask = (mode) => {
      const [, what] = RESTART_MODES[mode] || [null, `De pc herstart nu (${mode})`];
      const yes = el('button', {id: 'ctl-restart-yes', text: 'Herstarten'});
      const no = el('button', {id: 'ctl-restart-no', text: 'Annuleren'});
      restartAsk.replaceChildren(el('span', {text: `${what}; de sessie eindigt daarmee.`}), yes, no);
      restartAsk.hidden = false;
      no.onclick = () => {
        restartAsk.hidden = true;
      };
      yes.onclick = () => {
        restartAsk.hidden = true;
        for (const b of restarts.querySelectorAll('button')) b.disabled = true;
        restartStatus.textContent = 'Herstart gevraagd…';
        s.control.send({k: 'restart', mode});
      };
    };
    const fillRestarts = (modes) => {
      restarts.replaceChildren(...modes.filter((m) => typeof m === 'string').map((mode) => {
        const b = el('button', {id: `ctl-restart-${mode}`, text: (RESTART_MODES[mode] || [`Herstarten (${mode})…`])[0]});
        b.onclick = () => ask(mode);
        return b;
      }));
      restarts.hidden = !restarts.childElementCount;
    };
    restarts.hidden = true;
    s.verified.then(() => {
      view.disabled = false;
      fps.disabled = false;
      kbps.disabled = false;
    });
    s.onControl.push((m) => {
      switch (m.k) {
        case 'monitors':
          screens = Array.isArray(m.list) ? m.list : [];
          fillScreens();
          break;
        case 'caps':
          block.disabled = !m.block;
          privacy.disabled = !m.privacy;
          allScreens = !!m.all_mon;
          fillScreens();
          fillRestarts(Array.isArray(m.modes) ? m.modes : []);
          break;
        case 'view':
          view.checked = !!m.on;
          break;
        case 'block':
          block.checked = !!m.on;
          break;
        case 'privacy':
          privacy.checked = !!m.on;
          break;
        case 'restart_failed':
          restartStatus.textContent = `Herstart mislukt: ${m.reason || 'de pc zei niet waarom'}`;
          for (const b of restarts.querySelectorAll('button')) b.disabled = false;
          break;
        case 'restarting':
          restartStatus.textContent = `${(RESTART_MODES[m.mode] || RESTART_MODES.normal)[1]}…`;
          break;
        default:
          break;
      }
    });
    // A switch shows what the PC reports: it is set back until the answer comes.
    const toggle = (box, k) => {
      box.onchange = () => {
        const on = box.checked;
        box.checked = !on;
        s.control.send({k, on});
      };
    };
    toggle(view, 'view');
    toggle(block, 'block');
    toggle(privacy, 'privacy');
    monitor.onchange = () => s.control.send({k: 'monitor', i: Number(monitor.value)});
    // The PC takes both at once; its statistics show the frame rate it then sends.
    fps.onchange = kbps.onchange = () => s.control.send({k: 'quality', fps: Number(fps.value), kbps: Number(kbps.value)});
    end.onclick = () => {
      end.disabled = true;
      if (s.end) s.end();
      else s.control.send({k: 'bye'});
    };
    end.hidden = !!s.end;  // the page shows its own end button

    const p = el('section', {class: 'panel', id: 'panel-session'}, el('h3', {text: 'Sessie'}));
    p.append(el('label', {}, view, ' Alleen meekijken'),
             el('label', {}, block, ' Muis en toetsenbord van de pc blokkeren'),
             el('label', {}, privacy, ' Privacyscherm'), el('label', {}, 'Scherm: ', monitor),
             el('div', {class: 'row'}, 'Beeld: ', fps, kbps), restarts, restartAsk, restartStatus, end);
    return p;
  }

  // ---- attach and detach ----

  function attach({pc, control, container, video, end, pcLog}) {
    if (current) detach();
    let verify;
    const s = {
      pc, control, container, end, pcLog,
      video: video || document.querySelector('video'),
      channels: [], cleanups: [], urls: [], onControl: [], closedLines: [], nobody: false,
      verified: new Promise((resolve) => {
        verify = resolve;
      }),
    };
    current = s;
    const listen = (control.listen || control.onMessage).bind(control);
    const unlisten = listen((raw) => {
      if (current !== s) return;
      const m = typeof raw === 'string' ? message(raw) : raw;
      if (!m || typeof m !== 'object') return;
      verify();
      for (const fn of s.onControl) fn(m);
    });
    if (typeof unlisten === 'function') s.cleanups.push(unlisten);
    const root = el('div', {class: 'panels'},
                    switchesPanel(s), chatPanel(s), clipPanel(s), drawPanel(s), filesPanel(s), termPanel(s));
    container.append(root);
    s.cleanups.push(() => root.remove());
  }

  function detach() {
    const s = current;
    if (!s) return;
    current = null;
    for (const ch of s.channels) {
      ch.onmessage = null;
      try {
        ch.close();
      } catch {
        // already closed with the connection
      }
    }
    for (const fn of s.cleanups) fn();
    for (const url of s.urls) URL.revokeObjectURL(url);
  }

  function nobodyAtStart() {
    const s = current;
    if (!s) return;
    s.nobody = true;
    for (const {id, line} of s.closedLines) line.textContent = closedWhy(s, id);
  }

  global.Panels = {attach, detach, nobodyAtStart};
})(window);
