// The front panel's page: draws the simulated kiosk from the server's event stream and
// sends the customer's and tester's actions as form-encoded POSTs.
'use strict';

const $ = (id) => document.getElementById(id);
const kKeep = 300;          // lines kept in each scrolling list
const kHopperFull = 100;    // coins in a full hopper tube as drawn
const nt = (v) => 'NT$' + v;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Oldest first, at most kKeep lines; a list scrolled to its end follows the new lines.
function append(list, li) {
  const following = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  const empty = list.querySelector('.empty');
  if (empty) empty.remove();
  list.appendChild(li);
  while (list.children.length > kKeep) list.removeChild(list.firstChild);
  if (following) list.scrollTop = list.scrollHeight;
}

function say(text, error) {
  const s = $('said');
  s.textContent = text;
  s.className = error ? 'said error' : 'said';
}

async function post(path, fields) {
  try {
    const r = await fetch(path, { method: 'POST', body: new URLSearchParams(fields) });
    const body = await r.json().catch(() => ({}));
    if (r.ok) say(body.said || 'done', false);
    else say((body.error || 'refused') + ' (' + r.status + ')', true);
  } catch (e) {
    say('the simulated kiosk does not answer: ' + e, true);
  }
}

// --- controls
document.querySelectorAll('[data-note]').forEach((b) =>
  b.addEventListener('click', () => post('/api/note', { value: b.dataset.note })));
document.querySelectorAll('[data-coin]').forEach((b) =>
  b.addEventListener('click', () => post('/api/coin', { value: b.dataset.coin })));
$('card-approve').onclick = () => post('/api/card', { action: 'approve' });
$('card-decline').onclick = () => post('/api/card', { action: 'decline', code: $('card-code').value });
$('card-timeout').onclick = () => post('/api/card', { action: 'timeout' });
$('qr-show').onclick = () => post('/api/qr', { text: $('qr-text').value });
$('take-coins').onclick = () => post('/api/tray', {});
const faultDevice = () => $('fault-device').value;
$('fault-jam').onclick = () =>
  post('/api/fault', { device: faultDevice(), kind: 'jam', coins: $('fault-coins').value });
$('fault-silent').onclick = () => post('/api/fault', { device: faultDevice(), kind: 'silent' });
$('fault-clear').onclick = () => post('/api/fault', { device: faultDevice(), kind: 'clear' });
$('fault-hangup').onclick = () => {
  if (confirm('Hang up the ' + faultDevice() + "'s line? It stays unplugged for this run."))
    post('/api/fault', { device: faultDevice(), kind: 'hangup' });
};
$('fault-late').onclick = () => post('/api/fault', { device: 'change-peer', kind: 'late-change' });
$('file-close').onclick = () => { $('file-view').hidden = true; };

// Shows a file the kiosk wrote, as text.
async function viewFile(f) {
  $('file-name').textContent = f.who + ': ' + f.name;
  $('file-name').title = f.path;
  $('file-text').textContent = 'loading...';
  $('file-view').hidden = false;
  try {
    const r = await fetch(f.url);
    if (r.ok) $('file-text').textContent = await r.text();
    else $('file-text').textContent = ((await r.json().catch(() => ({}))).error || 'not shown') + ' (' + r.status + ')';
  } catch (e) {
    $('file-text').textContent = 'the simulated kiosk does not answer: ' + e;
  }
}

// The devices a fault can be set on, and the box that shows its mark.
const kFaultBoxes = { bill: 'bill', coin: 'coin', edc: 'edc', printer: 'printer', qr: 'qr' };

// --- the machine
function drawState(s) {
  $('phase').textContent = s.phase;
  $('phase').className = s.ready ? 'badge' : 'badge wait';

  const d = $('card-display');
  d.textContent = s.card.display;
  d.className = 'screen' + (s.card.waiting ? ' wait' :
    /declined|timed out/.test(s.card.display) ? ' bad' : '');
  for (const id of ['card-approve', 'card-decline', 'card-timeout'])
    $(id).disabled = !s.card.waiting;

  $('qr-light').className = 'light' + (s.qr.light || s.qr.scanning ? ' on' : '');
  $('qr-state').textContent = (s.qr.scanning ? 'scanning' : 'idle') +
    (s.qr.waiting ? ', a code held up' : '');
  $('qr-read').textContent = s.qr.read ? 'read: ' + s.qr.read : '';

  $('bill-led').className = 'led' + (s.bill.enabled ? ' on' : '');
  $('bill-led').title = s.bill.enabled ? 'takes notes' : 'intake off';
  const esc = $('bill-escrow');
  esc.className = 'escrow' + (s.bill.waiting > 0 ? ' in' : '');
  esc.textContent = s.bill.waiting > 0 ? 'note in escrow' : '';
  $('bill-stacked').textContent = nt(s.bill.stacked_value);
  const notes = $('bill-notes');
  notes.replaceChildren(...s.bill.stacked.slice(-12).map((v) => el('span', '', nt(v))));
  $('bill-returned').textContent = s.bill.returned ? s.bill.returned + ' given back' : '';
  // The notes the cash machine gives back, marked on their buttons.
  document.querySelectorAll('[data-note]').forEach((b) => {
    const back = b.dataset.note !== 'bad' && Number(b.dataset.note) !== s.bill.takes_only;
    b.classList.toggle('back', back);
    b.title = back ? 'the cash machine takes NT$' + s.bill.takes_only + ' notes only: it gives this one back' : '';
  });
  $('note-hint').textContent = '\u21a9 given back: the cash machine takes NT$' + s.bill.takes_only + ' notes only';

  $('coin-led').className = 'led' + (s.coin.enabled ? ' on' : '');
  $('coin-taken').textContent = nt(s.coin.taken_value);
  $('coin-list').textContent = s.coin.taken.slice(-16).join(' + ');
  $('printer-cuts').textContent = s.printer.cuts ? '(' + s.printer.cuts + ' cut)' : '';

  const tubes = $('tubes');
  tubes.replaceChildren(...s.hoppers.map((h) => {
    const t = el('div', 'tube' + (s.faults[h.name] ? ' fault' : ''));
    t.id = 'tube-' + h.name;
    const g = el('div', 'glass');
    const f = el('div', 'fill');
    f.style.height = Math.min(100, (100 * h.coins) / kHopperFull) + '%';
    g.appendChild(f);
    t.append(g, el('div', '', nt(h.value)), el('div', 'small', h.coins + ' coins'),
      el('div', 'small', h.paid_out + ' paid'));
    if (s.faults[h.name]) t.append(el('div', 'mark', '\u26a0 ' + s.faults[h.name]));
    return t;
  }));

  const tray = $('tray');
  const have = tray.children.length;
  if (s.tray.length < have) tray.replaceChildren();
  for (let i = tray.children.length; i < s.tray.length; ++i) {
    const v = s.tray[i];
    tray.appendChild(el('div', v > 0 ? 'coin' : 'coin slug', v > 0 ? String(v) : '?'));
  }

  $('l-taken').textContent = nt(s.ledger.taken_in);
  $('l-credited').textContent = s.ledger.credited === null ? 'not seen' : nt(s.ledger.credited);
  $('l-late').textContent = nt(s.ledger.late_reported);
  $('l-paid').textContent = nt(s.ledger.paid_out);
  $('l-peer').textContent = nt(s.ledger.change_peer_paid);

  for (const [name, id] of Object.entries(kFaultBoxes)) {
    const box = $(id);
    const mark = box.querySelector('h3 .mark');
    const fault = s.faults[name];
    box.classList.toggle('fault', !!fault);
    mark.hidden = !fault;
    mark.textContent = fault ? '\u26a0 ' + fault : '';
  }
  const f = Object.entries(s.faults).map(([k, v]) => k + ': ' + v);
  if (s.late_change_armed) f.push('change peer: the next answer comes late');
  $('faults').textContent = f.length ? 'faults set: ' + f.join('; ') : 'no faults set';
  $('fault-late').disabled = !s.change_peer;

  if (s.connection.length) $('connection').textContent = s.connection.join('\n');
}

function drawPage(p) {
  const pages = $('pages');
  const empty = pages.querySelector('.empty');
  if (empty) empty.remove();
  const box = el('div', 'page');
  box.id = 'page-' + p.n;
  const img = new Image();
  img.alt = 'printed page ' + p.n;
  img.src = p.url;
  box.appendChild(img);
  const scale = 288 / (p.width || 576);
  for (const c of p.codes) {
    if (!c.size) continue;
    const a = el('div', 'code');
    a.title = c.kind + ': ' + c.text;
    a.style.left = c.x * scale + 'px';
    a.style.top = c.y * scale + 'px';
    a.style.width = c.size * scale + 'px';
    a.style.height = (c.height || c.size) * scale + 'px';
    a.onclick = () => { $('code-text').textContent = c.kind + ' reads: ' + c.text; };
    box.appendChild(a);
  }
  box.appendChild(el('div', 'caption',
    'page ' + p.n + (p.cut ? ', cut' : '') + ': ' + p.codes.length + ' code' +
    (p.codes.length === 1 ? '' : 's')));
  // Oldest first, as the printer cut them; the newest in view.
  pages.appendChild(box);
  img.addEventListener('load', () => { pages.scrollTop = pages.scrollHeight; });
}

function drawFile(f) {
  const li = el('li', 'file');
  const a = el('a', '', f.name);
  a.href = f.url;
  a.title = f.path;
  a.onclick = (e) => { e.preventDefault(); viewFile(f); };
  li.append(el('span', 'who', f.who), a, el('span', 'small', ' ' + f.kind + ', ' + f.size + ' bytes'));
  append($('files'), li);
}

// --- the event stream
function connect() {
  const es = new EventSource('/events');
  es.onopen = () => { $('link').textContent = 'live'; $('link').className = 'badge'; };
  es.onerror = () => { $('link').textContent = 'reconnecting...'; $('link').className = 'badge off'; };
  es.addEventListener('state', (e) => drawState(JSON.parse(e.data)));
  es.addEventListener('page', (e) => drawPage(JSON.parse(e.data)));
  es.addEventListener('pms', (e) => {
    const r = JSON.parse(e.data);
    const li = el('li', 'report');
    li.append(el('span', 'who', 'PMS <- ' + r.from), document.createTextNode(r.text));
    append($('pms'), li);
  });
  es.addEventListener('upload', (e) => {
    const li = el('li', 'upload');
    li.append(el('span', 'who', 'change-info'), document.createTextNode(JSON.parse(e.data).text));
    append($('pms'), li);
  });
  es.addEventListener('log', (e) => {
    const r = JSON.parse(e.data);
    const li = el('li');
    li.append(el('span', 'who', r.who), document.createTextNode(r.line));
    append($('log'), li);
  });
  es.addEventListener('account', (e) => append($('account'), el('li', '', JSON.parse(e.data))));
  es.addEventListener('file', (e) => drawFile(JSON.parse(e.data)));
}

connect();
