// The front panel end to end in the system's headless chromium: `velto-kiosk panel --host`
// runs the demo's kiosk app, and the customer at the browser holds up the parking ticket,
// pays NT$135 with a NT$100 note and two coins (NT$10, NT$50) after a NT$500 note the
// cash machine gives back, sees the amount credited, the receipt printed with its QR
// codes, NT$25 of change land in the tray and the PMS reports arrive, then approves the
// card payment (the next customer, with a clean QR display) and reads the files the kiosk
// wrote. A screenshot taken mid-payment must show the printed page. Before that, a page
// of another origin tries to drive the panel with a form post, and a name that resolves
// to this machine (DNS rebinding) tries to read it: both are refused and change nothing.
//   node panel-e2e.js VELTO_KIOSK OUT_DIR
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');

const [kioskProgram, outDir] = process.argv.slice(2);
const kChromium = '/usr/bin/chromium';
const kStartup = 120000;  // the cash machine (about 14 s) and the kiosk app (about 10 s)
const kStep = 60000;      // one step of the payment (printing takes about 7 s)

let kiosk = null;
let browser = null;
let attacker = null;
let output = '';
const kRebindName = 'panel-rebind.test';  // resolves to 127.0.0.1 in this browser only

function log(text) {
  process.stdout.write(text + '\n');
}

async function waitFor(what, fn, timeout) {
  const until = Date.now() + timeout;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits for a condition in the page, naming it when it does not come. The conditions use
// the page's own $ (document.getElementById).
async function until(page, what, fn, timeout = kStep, arg = null) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 100 });
    log('ok: ' + what);
  } catch (e) {
    throw new Error('the panel did not show ' + what + ' (' + e.message.split('\n')[0] + ')');
  }
}

// The share of non-white pixels of the screenshot inside box, decoded by the browser.
async function inkIn(page, png, box) {
  return page.evaluate(async ({ b64, box }) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const x = Math.max(0, Math.floor(box.x)), y = Math.max(0, Math.floor(box.y));
    const w = Math.min(c.width - x, Math.floor(box.width));
    const h = Math.min(c.height - y, Math.floor(box.height));
    if (w <= 0 || h <= 0) return 0;
    const d = g.getImageData(x, y, w, h).data;
    let ink = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 384) ++ink;
    return ink / (w * h);
  }, { b64: png.toString('base64'), box });
}

// A web site on another origin (another port of this machine) whose page posts a form to
// the panel as soon as it loads, and then tries a no-cors fetch.
function startAttacker(panelPort) {
  const page = `<!doctype html><title>another site</title>
<form id="f" method="POST" action="http://127.0.0.1:${panelPort}/api/note">
<input name="value" value="500"></form>
<script>
fetch('http://127.0.0.1:${panelPort}/api/coin', { method: 'POST', mode: 'no-cors',
  body: new URLSearchParams({ value: '50' }) }).catch(() => {}).then(() => document.getElementById('f').submit());
</script>`;
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// What a driven panel would show: the notes and coins the acceptors saw, and the
// simulator's account of the panel's controls.
async function panelLedger(page) {
  return page.evaluate(async () => {
    const s = await (await fetch('/state')).json();
    const panelLines = [...document.querySelectorAll('#account li')].filter((li) => /^panel: /.test(li.textContent)).length;
    return JSON.stringify({ bill: s.bill, coin: s.coin, tray: s.tray, panelLines });
  });
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  kiosk = spawn(kioskProgram, ['panel', '--host', '--port', '0', '--data-root', path.join(outDir, 'run')],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const keep = (d) => {
    output += d;
    fs.appendFileSync(path.join(outDir, 'kiosk.txt'), d);
  };
  kiosk.stdout.on('data', keep);
  kiosk.stderr.on('data', keep);
  const port = await waitFor('the panel\'s address', () => {
    const m = output.match(/front panel: http:\/\/127\.0\.0\.1:(\d+)\//);
    return m && Number(m[1]);
  }, 30000);
  log('panel on port ' + port);

  browser = await chromium.launch({
    executablePath: kChromium,
    headless: true,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
      '--host-resolver-rules=MAP ' + kRebindName + ' 127.0.0.1'],
  });
  const page = await browser.newPage({ viewport: { width: 1500, height: 1180 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto('http://127.0.0.1:' + port + '/');
  await until(page, 'the live event stream', () => $('link').textContent === 'live', 20000);

  // Another site's page posts a form (and a no-cors fetch) to the panel: refused, and
  // nothing reaches the devices. A name made to resolve here cannot read the panel.
  const before = await panelLedger(page);
  attacker = await startAttacker(port);
  const other = await browser.newPage();
  const refused = other.waitForResponse((r) => r.url().endsWith('/api/note'), { timeout: 20000 });
  await other.goto('http://127.0.0.1:' + attacker.address().port + '/');
  const post = await refused;
  if (post.status() !== 403) throw new Error('a form post from another origin got ' + post.status());
  log('ok: a form post from another origin refused (403)');
  const rebinding = await browser.newPage();
  const rebound = await rebinding.goto('http://' + kRebindName + ':' + port + '/state');
  if (rebound.status() !== 421) throw new Error('a request for ' + kRebindName + ' got ' + rebound.status());
  if (/"bill"/.test(await rebound.text())) throw new Error('the rebinding page read the panel\'s state');
  log('ok: a request with another Host refused (421)');
  await rebinding.close();
  await other.close();
  await page.waitForTimeout(600);  // the watcher's next look
  const after = await panelLedger(page);
  if (after !== before) throw new Error('the refused requests changed the panel: ' + before + ' -> ' + after);
  log('ok: nothing changed');

  // A tester's fault on a hopper this payment does not use: marked on its tube.
  await page.fill('#fault-coins', '5');
  await page.click('#fault-jam');
  await until(page, 'the jam marked on the NT$50 hopper',
    () => /jams after 5 coins/.test(($('tube-hopper50').querySelector('.mark') || {}).textContent || ''), 5000);

  // The customer holds the parking ticket up to the scanner (it is read once the kiosk
  // app starts scanning) and pays once the acceptors take money.
  await page.click('#qr-show');
  await until(page, 'both acceptors enabled by the kiosk app',
    () => $('bill-led').classList.contains('on') && $('coin-led').classList.contains('on'),
    kStartup);
  await until(page, 'the ticket the scanner read', () => $('qr-read').textContent === 'read: PARK-2026-0042', 5000);
  // A NT$500 note is marked as one the cash machine gives back, and it does.
  await until(page, 'the NT$500 note marked as given back',
    () => document.querySelector('button[data-note="500"]').classList.contains('back') &&
      !document.querySelector('button[data-note="100"]').classList.contains('back'), 5000);
  await page.click('button[data-note="500"]');
  await until(page, 'the NT$500 note given back', () => $('bill-returned').textContent === '1 given back', 10000);
  await page.click('button[data-note="100"]');
  await page.waitForTimeout(1000);
  await page.click('button[data-coin="10"]');
  await page.waitForTimeout(1000);
  await page.click('button[data-coin="50"]');
  await until(page, 'NT$160 taken in and credited to the kiosk app',
    () => $('l-taken').textContent === 'NT$160' && $('l-credited').textContent === 'NT$160');
  await until(page, 'the NT$25 of change in the coin tray (10, 10, 5)',
    () => [...document.querySelectorAll('#tray .coin')].map((c) => c.textContent).sort().join(',') ===
      '10,10,5');
  await until(page, 'the receipt page with its QR codes, drawn',
    () => {
      const p = document.querySelector('#page-1');
      const img = p && p.querySelector('img');
      return img && img.complete && img.naturalWidth > 0 && p.querySelectorAll('.code[title^="QR"]').length === 2;
    });
  await until(page, 'a PMS report in the list', () => document.querySelectorAll('#pms li.report').length > 0);
  await page.click('#page-1 .code[title^="QR"]');
  await until(page, 'the QR code\'s text on click', () => /^QR reads: \S/.test($('code-text').textContent), 5000);

  // The second car pays by card: the terminal waits for the card. The screenshot is of
  // this moment, mid-payment.
  await until(page, 'the card terminal asking for a card', () => $('card-display').textContent === 'present card');
  await until(page, 'the next customer with a clean QR display', () => $('qr-read').textContent === '', 5000);
  await until(page, 'the order ticket printed too', () => document.querySelectorAll('#pages .page img').length === 2 &&
    [...document.querySelectorAll('#pages .page img')].every((i) => i.complete && i.naturalWidth > 0));
  const shotPath = path.join(outDir, 'panel.png');
  const png = await page.screenshot({ path: shotPath });
  // The newest page is the last of the printer's list, scrolled into view: it must be on
  // the screenshot, of non-zero size, with ink on it (text and codes) and paper around.
  const box = await page.locator('#pages .page img').last().boundingBox();
  if (!box || box.width < 100 || box.height < 100) throw new Error('the printed page has no size on the screenshot');
  const ink = await inkIn(page, png, box);
  log('printed page on the screenshot: ' + Math.round(box.width) + 'x' + Math.round(box.height) +
      ' px, ' + (ink * 100).toFixed(1) + '% ink');
  if (!(ink > 0.01 && ink < 0.6)) throw new Error('the screenshot does not show a printed page there');
  log('screenshot: ' + shotPath);

  await page.click('#card-approve');
  await until(page, 'the card approved', () => $('card-display').textContent === 'approved', 5000);
  await until(page, 'the kiosk app ending with every step as expected',
    () => [...document.querySelectorAll('#account li')].some((li) => /every step gave the expected result/.test(li.textContent)));

  // The files the kiosk wrote: the receipt's XML and the card payment's result file,
  // each shown on a click.
  await until(page, 'the e-invoice XML and the card result file listed', () => {
    const names = [...document.querySelectorAll('#files li a')].map((a) => a.textContent);
    return names.includes('xml/C0401-AB12345678.xml') && names.some((n) => /^epay\/[^/]+\/KIOSKDEMO_\w+\.dat$/.test(n));
  }, 10000);
  await page.locator('#files li a', { hasText: 'C0401-AB12345678.xml' }).click();
  await until(page, 'the XML shown', () => /^<\?xml[\s\S]*AB12345678/.test($('file-text').textContent), 5000);
  await page.locator('#files li a', { hasText: 'KIOSKDEMO' }).click();
  await until(page, 'the card result shown', () => /^22/.test($('file-text').textContent), 5000);

  // A hung-up line: marked on its device.
  await page.selectOption('#fault-device', 'qr');
  await page.click('#fault-hangup');
  await until(page, 'the hung-up QR scanner marked',
    () => $('qr').classList.contains('fault') && /line hung up/.test($('qr').querySelector('h3 .mark').textContent), 5000);
  // The panel at the end, with the files, the file shown and the fault marks (for a look).
  await page.screenshot({ path: path.join(outDir, 'panel-end.png'), fullPage: true });
  if (errors.length) throw new Error('errors in the page: ' + errors.join('; '));
}

async function finish(failed) {
  if (browser) await browser.close().catch(() => {});
  if (attacker) attacker.close();
  if (kiosk && kiosk.exitCode === null) {
    kiosk.stdin.end('quit\n');
    const ended = await waitFor('velto-kiosk to end', () => kiosk.exitCode !== null || kiosk.signalCode !== null, 30000)
      .then(() => true, () => false);
    if (!ended) {
      kiosk.kill('SIGKILL');
      failed = failed || 'velto-kiosk did not end on quit';
    } else if (kiosk.exitCode !== 0) {
      failed = failed || 'velto-kiosk ended with ' + (kiosk.exitCode ?? kiosk.signalCode);
    }
  }
  if (failed) {
    log('FAILED: ' + failed);
    log('--- velto-kiosk output (last 60 lines)');
    log(output.split('\n').slice(-60).join('\n'));
    log('0 passed, 1 failed');
    process.exit(1);
  }
  log('1 passed, 0 failed');
  process.exit(0);
}

main().then(() => finish(null), (e) => finish(e.message || String(e)));
