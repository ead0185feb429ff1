// The front panel end to end in the system's headless chromium: `velto-kiosk panel --host`
// runs the demo's kiosk app, and the customer at the browser holds up the parking ticket,
// pays NT$135 with a NT$100 note and two coins (NT$10, NT$50), sees the amount credited,
// the receipt printed with its QR codes, NT$25 of change land in the tray and the PMS
// reports arrive, then approves the card payment. A screenshot taken mid-payment must
// show the printed page.
//   node panel-e2e.js VELTO_KIOSK OUT_DIR
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const [kioskProgram, outDir] = process.argv.slice(2);
const kChromium = '/usr/bin/chromium';
const kStartup = 120000;  // the cash machine (about 14 s) and the kiosk app (about 10 s)
const kStep = 60000;      // one step of the payment (printing takes about 7 s)

let kiosk = null;
let browser = null;
let output = '';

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
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage({ viewport: { width: 1500, height: 1180 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto('http://127.0.0.1:' + port + '/');
  await until(page, 'the live event stream', () => $('link').textContent === 'live', 20000);

  // The customer holds the parking ticket up to the scanner (it is read once the kiosk
  // app starts scanning) and pays once the acceptors take money.
  await page.click('#qr-show');
  await until(page, 'both acceptors enabled by the kiosk app',
    () => $('bill-led').classList.contains('on') && $('coin-led').classList.contains('on'),
    kStartup);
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
  await until(page, 'the order ticket printed too', () => document.querySelectorAll('#pages .page img').length === 2 &&
    [...document.querySelectorAll('#pages .page img')].every((i) => i.complete && i.naturalWidth > 0));
  const shotPath = path.join(outDir, 'panel.png');
  const png = await page.screenshot({ path: shotPath });
  // The newest page is on top of the printer's list: it must be on the screenshot, of
  // non-zero size, with ink on it (text and codes) and paper around.
  const box = await page.locator('#pages .page img').first().boundingBox();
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
  if (errors.length) throw new Error('errors in the page: ' + errors.join('; '));
}

async function finish(failed) {
  if (browser) await browser.close().catch(() => {});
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
