// What a PC last told the server about itself, drawn for the operator from the PC list: its health report
// (disks, virus scanners, network cards: sent a minute after the PC connects, then every hour) and its
// inventory (sent at the start of every session). Plain script; it defines window.PcInfo.
//
//   PcInfo.draw(into, details, close)   draws the server's "details" message into the element; close is
//                                       called by the panel's close button
//
// Element ids, for scripts that drive the page: #pcinfo-title, #pcinfo-close, #pcinfo-health (the
// report, or a line saying there is none yet), #pcinfo-inventory (likewise; its sections carry
// data-part: os, computer, disks, volumes, users, adapters, security, health, software, errors).
'use strict';

(function (global) {
  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === 'text') e.textContent = v;
      else if (k === 'class') e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  function bytes(n) {
    if (typeof n !== 'number' || !(n >= 0)) return '?';
    const units = ['bytes', 'kB', 'MB', 'GB', 'TB', 'PB'];
    let i = 0;
    while (n >= 1000 && i < units.length - 1) {
      n /= 1000;
      i++;
    }
    return i ? `${n.toFixed(1).replace('.', ',')} ${units[i]}` : `${n} bytes`;
  }

  function duration(secs) {
    if (typeof secs !== 'number' || !(secs >= 0)) return '?';
    const d = Math.floor(secs / 86400), h = Math.floor(secs / 3600) % 24, m = Math.floor(secs / 60) % 60;
    return d ? `${d} d ${h} u` : h ? `${h} u ${m} min` : `${m} min`;
  }

  const yes = (b) => (b ? 'ja' : 'nee');
  const list = (a) => (Array.isArray(a) && a.length ? a.join(', ') : '');
  const text = (v) => (v === null || v === undefined ? '' : String(v));

  // A hardware address in one form wherever it shows: six pairs of lower-case hex digits joined by ':' (the
  // health report sends that form, the inventory the PC's own).
  function mac(v) {
    const hex = String(v || '').replace(/[:-]/g, '');
    return /^[0-9a-fA-F]{12}$/.test(hex) ? hex.toLowerCase().match(/../g).join(':') : text(v);
  }

  // What an empty list of the security questions says: that the PC named none, which is not the same as
  // none being there (a PC that could not ask gives an empty list too, as this demonstration's does).
  const NOTHING = 'niets gemeld: de pc noemde er geen';

  // A table of rows; columns: [heading, row => text]. A list that the PC left out is one it gave no answer
  // for (its errors say why): "niet gemeld", never "geen"; empty names what an empty list means.
  function table(rows, columns, empty = 'geen') {
    if (rows === null || rows === undefined) {
      return el('p', {class: 'none', text: 'niet gemeld: de pc gaf hierop geen antwoord (zie "Niet gelezen")'});
    }
    if (!Array.isArray(rows) || !rows.length) return el('p', {class: 'none', text: empty});
    return el('table', {},
              el('thead', {}, el('tr', {}, ...columns.map(([h]) => el('th', {text: h})))),
              el('tbody', {}, ...rows.map((r) => el('tr', {}, ...columns.map(([, f]) => el('td', {text: text(f(r))}))))));
  }

  // Label and value pairs; empty values are left out.
  function facts(pairs) {
    const shown = pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined);
    if (!shown.length) return el('p', {class: 'none', text: 'geen gegevens'});
    return el('dl', {}, ...shown.flatMap(([k, v]) => [el('dt', {text: k}), el('dd', {text: text(v)})]));
  }

  function part(name, title, ...content) {
    return el('section', {'data-part': name}, el('h4', {text: title}), ...content);
  }

  function health(h, at) {
    const box = el('div', {id: 'pcinfo-health'}, el('h3', {text: 'Gezondheidsrapport'}));
    if (!h) {
      box.append(el('p', {class: 'none', text: 'Nog geen gezondheidsrapport: de pc stuurt het eerste een minuut ' +
          'nadat hij verbinding maakt met de server, en daarna elk uur.'}));
      return box;
    }
    box.append(el('p', {class: 'when', text: `Ontvangen ${at}.`}),
               part('vols', 'Schijven', table(h.vols, [['Station', (v) => v.mount], ['Grootte', (v) => bytes(v.size)],
                                                      ['Vrij', (v) => bytes(v.free)]])),
               // The report's lists are always there: an empty one may also be a question the PC could
               // not answer.
               part('av', 'Virusscanners', table(h.av, [['Naam', (v) => v.name], ['Aan', (v) => yes(v.on)]],
                                                 NOTHING)),
               part('nets', 'Netwerkkaarten', table(h.nets, [['MAC-adres', (v) => mac(v.mac)], ['IPv4', (v) => list(v.ipv4)],
                                                            ['Gateway', (v) => list(v.gw)]])));
    return box;
  }

  function inventory(inv, at) {
    const box = el('div', {id: 'pcinfo-inventory'}, el('h3', {text: 'Pc-gegevens'}));
    if (!inv) {
      box.append(el('p', {class: 'none', text: 'Nog geen pc-gegevens: de pc stuurt ze bij het begin van elke sessie.'}));
      return box;
    }
    const os = inv.os || {}, pc = inv.computer || {}, sec = inv.security || {}, h = inv.health || {};
    const software = Array.isArray(inv.software) ? inv.software : [];
    box.append(...[
        el('p', {class: 'when', text: `Ontvangen ${at}, bij het begin van een sessie.`}),
        part('os', 'Besturingssysteem', facts([
          ['Naam', os.name], ['Versie', os.version], ['Build', os.build], ['Architectuur', os.arch],
          ['Geïnstalleerd', os.install_date], ['Laatst gestart', os.last_boot]])),
        part('computer', 'Computer', facts([
          ['Naam', pc.name], ['Domein', pc.domain ? `${pc.domain}${pc.in_domain ? '' : ' (geen lid)'}` : ''],
          ['Fabrikant', pc.manufacturer], ['Model', pc.model], ['Serienummer', pc.serial], ['BIOS', pc.bios],
          ['Processor', pc.cpu ? `${pc.cpu} (${pc.cores || '?'} kernen, ${pc.threads || '?'} threads)` : ''],
          ['Geheugen', pc.ram ? bytes(pc.ram) : ''], ['Beeldschermadapters', list(pc.gpus)],
          ['Aangemeld', list(inv.logged_on)], ['Draadloos netwerk', inv.wifi]])),
        part('disks', 'Schijven', table(inv.disks, [['Model', (d) => d.model], ['Grootte', (d) => bytes(d.size)],
                                                    ['Soort', (d) => d.media]])),
        part('volumes', 'Volumes', table(inv.volumes, [
          ['Koppelpunt', (v) => v.mount], ['Label', (v) => v.label], ['Bestandssysteem', (v) => v.fs],
          ['Grootte', (v) => bytes(v.size)], ['Vrij', (v) => bytes(v.free)], ['BitLocker', (v) => v.bitlocker]])),
        part('users', 'Lokale accounts', table(inv.users, [
          ['Naam', (u) => u.name], ['Volledige naam', (u) => u.full_name], ['Beheerder', (u) => yes(u.admin)],
          ['Uitgeschakeld', (u) => yes(u.disabled)], ['Laatst aangemeld', (u) => u.last_logon]])),
        part('adapters', 'Netwerkkaarten', table(inv.adapters, [
          ['Naam', (a) => a.name], ['MAC-adres', (a) => mac(a.mac)], ['IPv4', (a) => list(a.ipv4)],
          ['IPv6', (a) => list(a.ipv6)], ['Gateway', (a) => list(a.gateway)], ['DNS', (a) => list(a.dns)]])),
        part('security', 'Beveiliging',
             el('h5', {text: 'Virusscanners'}), table(sec.av, [['Naam', (v) => v.name], ['Aan', (v) => yes(v.enabled)],
                                                            ['Bijgewerkt', (v) => yes(v.up_to_date)]], NOTHING),
             el('h5', {text: 'Firewall'}), table(sec.firewall, [['Profiel', (f) => f.profile], ['Aan', (f) => yes(f.enabled)]],
                                                 NOTHING),
             el('h5', {text: 'Updates'}), table(sec.updates, [['Update', (u) => u.id], ['Geïnstalleerd', (u) => u.installed]],
                                                NOTHING)),
        part('health', 'Toestand', facts([
          ['Aan sinds', typeof h.uptime_sec === 'number' ? duration(h.uptime_sec) : ''],
          // Whether it runs on mains comes with a battery only: without one the PC does not say.
          ['Accu', h.battery === -1 ? 'geen accu gemeld' : typeof h.battery === 'number' ? `${h.battery} %` : ''],
          ['Op netstroom', h.battery === -1 ? 'niet gemeld (de pc meldt dat alleen bij een accu)' :
            typeof h.on_ac === 'boolean' ? yes(h.on_ac) : ''],
          ['Verzamelen duurde', typeof h.collect_sec === 'number' ? `${h.collect_sec} s` : '']])),
        part('software', `Programma's (${software.length})`,
             el('details', {}, el('summary', {text: 'Toon de lijst'}),
                table(software, [['Naam', (a) => a.name], ['Versie', (a) => a.version], ['Uitgever', (a) => a.publisher],
                                 ['Geïnstalleerd', (a) => a.installed]]))),
        Array.isArray(inv.errors) && inv.errors.length ?
          part('errors', 'Niet gelezen', el('ul', {}, ...inv.errors.map((e) => el('li', {text: e})))) : null,
    ].filter((part) => part !== null));
    return box;
  }

  function draw(into, d, close) {
    const button = el('button', {id: 'pcinfo-close', text: 'Sluiten'});
    button.onclick = close;
    into.replaceChildren(
        el('div', {class: 'pcinfo-head'}, el('h2', {id: 'pcinfo-title', text: `Gegevens van ${d.host || d.device}`}), button),
        el('div', {class: 'pcinfo'}, health(d.health, d.health_at), inventory(d.inventory, d.inventory_at)));
  }

  global.PcInfo = {draw};
})(window);
