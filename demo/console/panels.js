// The operator console's panels beside the picture: chat, clipboard text, drawing over the picture, the
// PC's files, a terminal, and the session's switches (view only, block input, privacy screen, screen
// choice, end). Plain script; it defines window.Panels.
//
//   Panels.attach({pc, control, container, video, end})  at connect, before the offer is made
//   Panels.detach()                                      at the end
//
// pc is the RTCPeerConnection to the PC; the panels open their own data channels on it ("chat", "clip",
// "draw", "file", "term": ordered and reliable, as the host accepts them). control is the page's control
// channel as {send(obj), listen(fn)} (or onMessage(fn) in place of listen); fn gets each message the PC
// sends on it (an object, or its JSON text) and listen may give a function that stops listening.
// container is the element the panels are drawn in. video (optional) is the element that shows the PC's
// screen, which the drawing pen covers; without it the page's first <video> is used. end (optional) is
// the page's own way to end the session; without it the end button sends {k: "bye"} itself.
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
//               downloads a file), #files-upload (file input: uploads into the listed folder),
//               #files-status, #files-done (one link per finished download)
//   terminal:   #term-input (a line; Enter sends it, opening the terminal first when needed),
//               #term-output (the output with escape sequences removed), #term-state, #term-interrupt
//               (Ctrl+C), #term-close
//   switches:   #ctl-view, #ctl-block, #ctl-privacy (check boxes, set to what the PC reports),
//               #ctl-monitor (screen choice), #ctl-end (ends the session; hidden when the page gives its
//               own end, which it then calls)
//   drawing:    #draw-on (check box: the pen over the picture), #draw-colour, #draw-clear
'use strict';

(function (global) {
  const CHUNK = 16384;            // largest binary message either side sends
  const READ_BLOCK = 64 * CHUNK;  // an upload reads its file this much at a time
  const HIGH_WATER = 1 << 20;     // sending pauses while more than this waits in a channel
  const LOW_WATER = 256 * 1024;
  const CLIP_TEXT_MAX = 1 << 20;  // the PC takes clipboard text up to 1 MiB
  const FILE_MAX = 2 ** 31;       // largest file either way
  const MAX_ID = 2 ** 30;         // request and item ids run 1 .. 2^30
  const TERM_COLS = 100;
  const TERM_ROWS = 30;
  const TERM_KEEP_LINES = 2000;

  const FILE_ERRORS = {
    invalid: 'ongeldig verzoek', busy: 'bezig, probeer het zo opnieuw', too_big: 'te groot',
    canceled: 'geannuleerd', io: 'lees- of schrijffout', exists: 'bestaat al', not_found: 'niet gevonden',
    denied: 'geen toegang',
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
        reject(new Error('kanaal gesloten'));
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
      ch.addEventListener('close', () => reject(new Error('kanaal gesloten')), {once: true});
    })));
  }

  // A panel's box. When the PC closes the panel's channel (it does not offer that service, or the
  // session ends), the panel says so and its controls go dull.
  function panel(s, title, id, ch) {
    const box = el('section', {class: 'panel', id}, el('h3', {text: title}));
    ch.addEventListener('close', () => {
      if (current !== s) return;
      box.classList.add('closed');
      for (const line of box.querySelectorAll('.status')) line.textContent = '';
      box.append(el('div', {class: 'status', text: 'Niet beschikbaar: de pc sloot dit kanaal'}));
      for (const c of box.querySelectorAll('input, button, select, textarea')) c.disabled = true;
    });
    return box;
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
    const submit = () => {
      const t = input.value.trim();
      if (!t) return;
      input.value = '';
      line('Ik', 'chat-me', t);
      whenReady(s, ch).then(() => ch.send(JSON.stringify({k: 'msg', t})), () => {});
    };
    send.onclick = submit;
    input.onkeydown = (e) => {
      if (e.key === 'Enter') submit();
    };
    const p = panel(s, 'Chat', 'panel-chat', ch);
    p.append(log, el('div', {class: 'row'}, input, send));
    return p;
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
    let incoming = null;  // {id, mime, size, parts, got}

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
          if (m.id === outId) status.textContent = 'Op het klembord van de pc gezet';
          break;
        case 'nack':
          if (m.id === outId) status.textContent = 'De pc weigerde de tekst';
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
      outId = nextId(outId);
      const id = outId;
      status.textContent = 'Bezig met versturen…';
      try {
        await whenReady(s, ch);
        ch.send(JSON.stringify({k: 'begin', id, mime: 'text/plain', size: bytes.length}));
        for (let at = 0; at < bytes.length; at += CHUNK) {
          await drained(ch);
          ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
        }
        ch.send(JSON.stringify({k: 'end', id}));
        if (id === outId && status.textContent === 'Bezig met versturen…') status.textContent = 'Verstuurd';
      } catch (err) {
        status.textContent = `Niet verstuurd: ${err.message}`;
      }
    };

    const p = panel(s, 'Klembord', 'panel-clip', ch);
    p.append(text, el('div', {class: 'row'}, send, status),
             el('div', {class: 'label', text: 'Laatst gekopieerd op de pc:'}), received, image);
    return p;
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
    const place = () => {
      if (!s.video) return;
      const r = s.video.getBoundingClientRect();
      Object.assign(canvas.style,
                    {left: `${r.left}px`, top: `${r.top}px`, width: `${r.width}px`, height: `${r.height}px`});
      canvas.width = Math.max(1, Math.round(r.width));
      canvas.height = Math.max(1, Math.round(r.height));
    };
    const show = () => {
      canvas.style.display = on.checked && s.video ? 'block' : 'none';
      if (on.checked) place();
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
    return p;
  }

  // ---- files ----

  function filesPanel(s) {
    const ch = channel(s, 'file');
    const path = el('input', {id: 'files-path', type: 'text', placeholder: 'Map, bijvoorbeeld C:\\Users'});
    const go = el('button', {id: 'files-go', text: 'Openen'});
    const up = el('button', {id: 'files-up', text: 'Omhoog'});
    const home = el('button', {id: 'files-home', text: 'Begin'});
    const list = el('div', {id: 'files-list', class: 'log'});
    const upload = el('input', {id: 'files-upload', type: 'file', multiple: true});
    const status = el('div', {id: 'files-status', class: 'status'});
    const done = el('div', {id: 'files-done'});
    let id = 0;
    let listing = null;   // {id, first}
    let shown = {path: '', parent: ''};
    let download = null;  // {id, name, size, parts, got}
    let upload1 = null;   // {id, resolve, reject} of the upload waiting for an answer
    const uploads = [];
    let uploading = false;

    const send = (m) => whenReady(s, ch).then(() => ch.send(JSON.stringify(m)));
    const failed = (code) => FILE_ERRORS[code] || code;

    // quiet: a listing refreshed after an upload leaves the upload's message standing.
    const ls = (p, quiet = false) => {
      id = nextId(id);
      listing = {id, first: true, quiet};
      if (!quiet) status.textContent = 'Map wordt gelezen…';
      send(p ? {k: 'ls', id, path: p} : {k: 'ls', id}).catch(() => {});
    };
    const get = (p, name) => {
      if (download) {
        status.textContent = `Wacht tot ${download.name} binnen is`;
        return;
      }
      id = nextId(id);
      download = {id, name, size: 0, parts: [], got: 0};
      status.textContent = `${name} wordt opgehaald…`;
      send({k: 'get', id, path: p}).catch(() => {
        download = null;
      });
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
        status.textContent = `${download.name}: ${formatSize(download.got)} van ${formatSize(download.size)}`;
        return;
      }
      const m = message(e.data);
      if (!m) return;
      if (listing && m.id === listing.id && (m.k === 'dir' || m.k === 'err')) {
        if (m.k === 'err') {
          status.textContent = `Map niet geopend: ${failed(m.code)}`;
          path.value = shown.path;
          listing = null;
          return;
        }
        if (listing.first) {
          listing.first = false;
          list.replaceChildren();
          shown = {path: m.path || '', parent: m.parent || ''};
          path.value = shown.path;
          up.disabled = !shown.path;
        }
        for (const entry of m.entries || []) list.append(row(entry));
        if (!m.more) {
          const n = list.childElementCount;
          const count = `${n} ${n === 1 ? 'item' : 'items'}${m.cut ? ' (niet alles getoond)' : ''}`;
          if (!listing.quiet) status.textContent = shown.path ? count : 'Kies een map';
          listing = null;
        }
        return;
      }
      if (download && m.id === download.id) {
        if (m.k === 'meta') {
          download.meta = true;
          download.name = m.name || download.name;
          download.size = m.size || 0;
        } else if (m.k === 'end') {
          const d = download;
          download = null;
          const url = URL.createObjectURL(new Blob(d.parts));
          s.urls.push(url);
          const a = el('a', {href: url, download: d.name, text: `${d.name} (${formatSize(d.got)})`});
          done.append(el('div', {}, a));
          status.textContent = `Opgehaald: ${d.name}`;
          a.click();
        } else if (m.k === 'err') {
          status.textContent = `${download.name} niet opgehaald: ${failed(m.code)}`;
          download = null;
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

    // Uploads go one after the other into the folder that was listed when they were chosen.
    const putOne = async (file, folder) => {
      if (file.size > FILE_MAX) throw new Error(failed('too_big'));
      id = nextId(id);
      const uid = id;
      let reply = answer(uid);
      await send({k: 'put', id: uid, path: folder, name: file.name, size: file.size});
      let m = await reply;
      if (m.k !== 'ready') throw new Error(failed(m.code));
      const stored = m.name;
      reply = answer(uid);
      // An answer before the end is a refusal: the rest is not sent. The file is read a block at a time
      // (every read is a trip to the browser's file store) and sent in chunks.
      const going = () => upload1 && upload1.id === uid;
      for (let block = 0; block < file.size && going(); block += READ_BLOCK) {
        const bytes = new Uint8Array(await file.slice(block, Math.min(block + READ_BLOCK, file.size)).arrayBuffer());
        for (let at = 0; at < bytes.length && going(); at += CHUNK) {
          await drained(ch);
          ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
        }
        status.textContent = `${stored}: ${formatSize(block + bytes.length)} van ${formatSize(file.size)}`;
      }
      if (upload1 && upload1.id === uid) ch.send(JSON.stringify({k: 'end', id: uid}));
      m = await reply;
      if (m.k !== 'ok') throw new Error(failed(m.code));
      return stored;
    };
    const pump = async () => {
      if (uploading) return;
      uploading = true;
      while (uploads.length) {
        const {file, folder} = uploads.shift();
        try {
          const stored = await putOne(file, folder);
          status.textContent = `Verstuurd: ${stored}`;
          if (shown.path === folder && !listing) ls(folder, true);
        } catch (err) {
          status.textContent = `${file.name} niet verstuurd: ${err.message}`;
        }
      }
      uploading = false;
    };
    upload.onchange = () => {
      if (!shown.path) {
        status.textContent = 'Open eerst de map waar de bestanden heen moeten';
      } else {
        for (const file of upload.files) uploads.push({file, folder: shown.path});
        pump();
      }
      upload.value = '';
    };

    go.onclick = () => ls(path.value.trim());
    path.onkeydown = (e) => {
      if (e.key === 'Enter') ls(path.value.trim());
    };
    up.onclick = () => ls(shown.parent);
    up.disabled = true;
    home.onclick = () => ls('');
    s.verified.then(() => {
      if (!listing && !shown.path) ls('');
    });

    const p = panel(s, 'Bestanden', 'panel-files', ch);
    p.append(el('div', {class: 'row'}, path, go, up, home), list,
             el('div', {class: 'row'}, el('label', {text: 'Uploaden naar deze map: '}), upload), status, done);
    return p;
  }

  // ---- terminal ----

  // The PC's terminal output as lines of text: escape sequences are dropped; a carriage return starts
  // the line again, a backspace takes one character back.
  // A whole escape sequence at the start of a text: a control sequence, an operating-system command
  // (ended by BEL or ST), a character-set choice, or one of two characters.
  const WHOLE_ESCAPE = /^\x1b(\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[()][0-9A-Za-z]|[@-Z\\^_=>78])/;

  class TermText {
    constructor() {
      this.lines = [''];
      this.decoder = new TextDecoder();
      this.rest = '';
      this.cr = false;  // a carriage return waits: the next character starts the line again
    }

    write(bytes) {
      let t = this.rest + this.decoder.decode(bytes, {stream: true});
      // An escape sequence cut off at the end of this piece waits for the next one.
      const esc = t.lastIndexOf('\x1b');
      this.rest = '';
      if (esc >= 0 && esc > t.length - 512 && !WHOLE_ESCAPE.test(t.slice(esc))) {
        this.rest = t.slice(esc);
        t = t.slice(0, esc);
      }
      t = t.replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, '')
          .replace(/\x1b\][^\x07\x1b]*(\x07|\x1b\\)/g, '')
          .replace(/\x1b[()][0-9A-Za-z]/g, '')
          .replace(/\x1b[@-Z\\^_=>78]/g, '');
      let line = this.lines.pop();
      for (const c of t) {
        if (c === '\n') {
          this.lines.push(line);
          line = '';
          this.cr = false;
        } else if (c === '\r') {
          this.cr = true;
        } else if (c === '\b') {
          line = line.slice(0, -1);
        } else if (c === '\t') {
          line += ' '.repeat(8 - line.length % 8);
        } else if (c >= ' ' && c !== '\x7f' && !(c >= '\x80' && c <= '\x9f')) {
          if (this.cr) {
            line = '';
            this.cr = false;
          }
          line += c;
        }
      }
      this.lines.push(line);
      if (this.lines.length > TERM_KEEP_LINES) this.lines.splice(0, this.lines.length - TERM_KEEP_LINES);
    }

    note(text) {
      const last = this.lines.pop();
      if (last) this.lines.push(last);
      this.lines.push(text, '');
    }

    text() {
      return this.lines.join('\n');
    }
  }

  function termPanel(s) {
    const ch = channel(s, 'term');
    const out = el('pre', {id: 'term-output', class: 'log term'});
    const input = el('input', {id: 'term-input', type: 'text', placeholder: 'Opdracht, Enter voert uit',
                               autocomplete: 'off', spellcheck: false});
    const state = el('span', {id: 'term-state', class: 'status', text: 'gesloten'});
    const interrupt = el('button', {id: 'term-interrupt', text: 'Ctrl+C'});
    const close = el('button', {id: 'term-close', text: 'Sluiten'});
    const text = new TermText();
    let running = false;
    let opening = null;  // resolves when the PC answers "open"
    let drawPending = false;

    const render = () => {
      if (drawPending) return;
      drawPending = true;
      requestAnimationFrame(() => {
        drawPending = false;
        const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
        out.textContent = text.text();
        if (atEnd) out.scrollTop = out.scrollHeight;
      });
    };
    let answered = null;
    ch.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        text.write(new Uint8Array(e.data));
        render();
        return;
      }
      const m = message(e.data);
      if (!m) return;
      if (m.k === 'ready') {
        running = true;
        state.textContent = `${m.shell || 'terminal'}${m.user ? ` als ${m.user}` : ''}`;
        if (answered) answered(true);
      } else if (m.k === 'err') {
        state.textContent = m.err === 'busy' ? 'al in gebruik' : 'kon niet starten';
        if (answered) answered(false);
      } else if (m.k === 'exit') {
        running = false;
        state.textContent = 'gesloten';
        text.note(`[terminal gesloten${m.code ? `, code ${m.code}` : ''}]`);
        render();
      }
    };
    const open = () => {
      if (running) return Promise.resolve(true);
      if (!opening) {
        state.textContent = 'wordt geopend…';
        opening = new Promise((resolve) => {
          answered = resolve;
        }).then((ok) => {
          opening = null;
          answered = null;
          return ok;
        });
        whenReady(s, ch).then(() => ch.send(JSON.stringify({k: 'open', cols: TERM_COLS, rows: TERM_ROWS})),
                              () => answered && answered(false));
      }
      return opening;
    };
    const type = (bytes) => {
      for (let at = 0; at < bytes.length; at += CHUNK) ch.send(bytes.subarray(at, Math.min(at + CHUNK, bytes.length)));
    };
    input.onkeydown = async (e) => {
      if (e.key !== 'Enter') return;
      const line = input.value;
      input.value = '';
      if (await open()) type(new TextEncoder().encode(`${line}\r`));
    };
    interrupt.onclick = () => {
      if (running) type(new Uint8Array([3]));
    };
    close.onclick = () => {
      if (running) ch.send(JSON.stringify({k: 'close'}));
    };

    const p = panel(s, 'Opdrachtregel', 'panel-term', ch);
    p.append(out, el('div', {class: 'row'}, input, interrupt, close), state);
    return p;
  }

  // ---- session switches ----

  function switchesPanel(s) {
    const view = el('input', {id: 'ctl-view', type: 'checkbox'});
    const block = el('input', {id: 'ctl-block', type: 'checkbox', disabled: true});
    const privacy = el('input', {id: 'ctl-privacy', type: 'checkbox', disabled: true});
    const monitor = el('select', {id: 'ctl-monitor', disabled: true});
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
    end.onclick = () => {
      end.disabled = true;
      if (s.end) s.end();
      else s.control.send({k: 'bye'});
    };
    end.hidden = !!s.end;  // the page shows its own end button

    const p = el('section', {class: 'panel', id: 'panel-session'}, el('h3', {text: 'Sessie'}));
    p.append(el('label', {}, view, ' Alleen meekijken'),
             el('label', {}, block, ' Muis en toetsenbord van de pc blokkeren'),
             el('label', {}, privacy, ' Privacyscherm'), el('label', {}, 'Scherm: ', monitor), end);
    return p;
  }

  // ---- attach and detach ----

  function attach({pc, control, container, video, end}) {
    if (current) detach();
    let verify;
    const s = {
      pc, control, container, end,
      video: video || document.querySelector('video'),
      channels: [], cleanups: [], urls: [], onControl: [],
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

  global.Panels = {attach, detach};
})(window);
