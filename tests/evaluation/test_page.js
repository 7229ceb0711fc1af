'use strict';
// The evaluation page in Debian's headless chromium, served by the real
// evaluation server (evaluation-host) and fed by the parsing-service stand-in.
// Runs once per time zone (TZ): every day must stay the same day.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { fileURLToPath } = require('node:url');
const { chromium } = require('playwright-core');
const fixtures = require('./fixtures');

const HERE = __dirname;
const PYTHON = '/usr/bin/python3';
const TZ = process.env.TZ || 'UTC';
const PARSER_URL = new URL(process.env.QWZ_DDD_PARSER_URL);

let work, standin, host, browser, hostLines, apiKey, port;
// Connections a listener on [::1] with the server's port received; null
// when the machine has no IPv6 loopback.
let v6Connections = null;
const children = [];

function lineReader(child) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const w = waiters.findIndex((x) => x.re.test(line));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(line);
    else lines.push(line);
  });
  return (re) => new Promise((resolve, reject) => {
    const i = lines.findIndex((l) => re.test(l));
    if (i >= 0) return resolve(lines.splice(i, 1)[0]);
    const timer = setTimeout(() => reject(new Error('no line ' + re + ' from child')), 20000);
    waiters.push({ re, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
}

function start(cmd, args, opts) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], ...opts });
  children.push(child);
  return child;
}

function makeDdd(layout, name) {
  const file = path.join(work, 'data', 'Archiv', name);
  const r = spawnSync(PYTHON, [path.join(HERE, 'make_fixture_ddd.py'), file], { input: JSON.stringify(layout) });
  assert.equal(r.status, 0, String(r.stderr));
  return name;
}

// The address in a forwarding file the program handed to the browser.
function forwardTarget(fileUrl) {
  const html = fs.readFileSync(fileURLToPath(fileUrl), 'utf8');
  return new URL(/location\.replace\('([^']+)'\)/.exec(html)[1]);
}

async function openPage(name) {
  host.stdin.write('open ' + name + '\n');
  const url = (await hostLines(/^URL /)).slice(4);
  const target = forwardTarget(url);
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, acceptDownloads: true, timezoneId: TZ, viewport: { width: 1700, height: 1000 },
  });
  await context.addInitScript(() => {
    window.__prints = 0;
    window.print = () => { window.__prints++; };
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  page.alerts = alerts;
  // As the browser does with the file the program hands it.
  await page.goto(url);
  await page.waitForURL((u) => u.protocol === 'http:');
  return { page, context, url, target };
}

async function loadedPage(name) {
  const r = await openPage(name);
  await r.page.waitForSelector('.calendarDiv');
  return r;
}

const cellTexts = (page) => page.$$eval('#calendar tr', (rows) => rows.slice(1).map(
  (r) => [...r.querySelectorAll('td')].map((c) => c.querySelector('.dayNumber')?.textContent || ' ')));
const monthName = (page) => page.textContent('.monthName');
const arrows = (page) => page.evaluate(() => [document.getElementById('prevMonth').getAttribute('src'),
  document.getElementById('nextMonth').getAttribute('src')]);
const background = (page, day) => page.$eval('#day' + day, (c) => getComputedStyle(c).backgroundColor);

async function goToMonth(page, wanted) {
  for (let i = 0; i < 12 && (await monthName(page)) !== wanted; i++)
    await page.click('#prevMonth');
  assert.equal(await monthName(page), wanted);
}

async function download(page, action) {
  const [dl] = await Promise.all([page.waitForEvent('download'), action()]);
  const file = await dl.path();
  return { name: dl.suggestedFilename(), bytes: fs.readFileSync(file) };
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'evalpage-'));
  fs.writeFileSync(path.join(work, '.portable'), '');
  fs.mkdirSync(path.join(work, 'data', 'Archiv'), { recursive: true });

  const cert = path.join(work, 'cert.pem');
  const key = path.join(work, 'key.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=' + PARSER_URL.hostname, '-addext', 'subjectAltName=DNS:' + PARSER_URL.hostname]);
  assert.equal(r.status, 0, String(r.stderr));
  apiKey = Array.from(crypto.randomBytes(128), (b) => String.fromCharCode(97 + (b % 26))).join('');
  fs.writeFileSync(path.join(work, 'apikey'), apiKey);

  standin = start(PYTHON, [path.join(HERE, 'ddd_parser_standin.py'), '--cert', cert, '--key', key,
    '--api-key-file', path.join(work, 'apikey')]);
  const standinPort = Number((await lineReader(standin)(/^PORT /)).slice(5));

  const runtime = path.join(work, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  host = start(process.env.QWZ_EVAL_HOST, [], {
    cwd: work, env: { ...process.env, QWZ_TEST_API_KEY: apiKey, XDG_RUNTIME_DIR: runtime },
  });
  hostLines = lineReader(host);
  port = Number((await hostLines(/^PORT /)).slice(5));
  assert.notEqual(port, 0);

  // Another local user listening on [::1] with the same port.
  const v6 = net.createServer((s) => { v6Connections++; s.destroy(); });
  children.push({ exitCode: null, kill: () => v6.close() });
  v6Connections = await new Promise((resolve) => {
    v6.once('error', () => resolve(null));
    v6.listen({ host: '::1', port, ipv6Only: true }, () => resolve(0));
  });

  browser = await chromium.launch({
    executablePath: process.env.QWZ_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, TZ },
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--no-first-run', '--disable-domain-reliability',
      '--host-resolver-rules=MAP ' + PARSER_URL.hostname + ' 127.0.0.1:' + standinPort
        + ', MAP rebound.example 127.0.0.1',
    ],
  });

  makeDdd(fixtures.main, 'C_20240305_1200_Muster_Max_DF1.ddd');
  makeDdd(fixtures.special, 'C_20240506_1200_Mü+ller & Co #1 %_DF2.ddd');
  makeDdd({ ...fixtures.special, omit: [0x0520] }, 'C_noid.ddd');
  const demo = path.join(process.env.QWZ_SOURCE_DIR || path.join(HERE, '..', '..'), 'tools', 'bench', 'make-demo-card');
  if (fs.existsSync(demo)) {
    const out = path.join(work, 'demo');
    const r = spawnSync(PYTHON, [demo, '--out', out, '--seed', '3', '--end-date', '2026-12-18']);
    assert.equal(r.status, 0, String(r.stderr));
    fs.copyFileSync(path.join(out, 'card.ddd'), path.join(work, 'data', 'Archiv', 'C_20261218_1700_demo.ddd'));
  }
  fs.writeFileSync(path.join(work, 'data', 'Archiv', 'broken.ddd'), Buffer.from('no download file'));
  makeDdd(fixtures.backwards, 'C_20240402_1200_Rueck_Lauf_DF3.ddd');
});

after(async () => {
  if (browser) await browser.close();
  if (host) host.stdin.end('quit\n');
  for (const c of children) if (c.exitCode === null) c.kill();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the page runs in the wanted time zone', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), TZ);
  await context.close();
});

// Everything the browser keeps for the page's origin: no key may be there.
const browserStorage = async (page, context) => JSON.stringify({
  storage: await page.evaluate(() => [sessionStorage, localStorage].map((st) => Object.entries(st))),
  cookie: await page.evaluate(() => document.cookie),
  cookies: await context.cookies(),
});

test('loading: private forwarding file, token in the tab, no cookie, key in no storage, reload', async () => {
  host.stdin.write('open C_20240305_1200_Muster_Max_DF1.ddd\n');
  const url = (await hostLines(/^URL /)).slice(4);
  // The browser's command line: the path of a file without any code.
  assert.equal(new URL(url).protocol, 'file:');
  assert.doesNotMatch(url, /launch|token|[0-9a-f]{8}-[0-9a-f]{4}-/);
  const file = fileURLToPath(url);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const target = forwardTarget(url);
  assert.equal(target.origin, 'http://127.0.0.1:' + port);
  assert.equal(target.search, '');
  assert.match(target.hash, /^#launch=[0-9a-f-]{36}$/);

  const context = await browser.newContext({ ignoreHTTPSErrors: true, timezoneId: TZ, viewport: { width: 1700, height: 1000 } });
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  const policies = [];
  page.on('response', (r) => { if (r.url().endsWith('/static/index.html')) policies.push(r.headers()['content-security-policy']); });
  await page.goto(url);
  await page.waitForSelector('.calendarDiv');
  assert.equal(new URL(page.url()).origin, 'http://127.0.0.1:' + port);
  assert.equal(new URL(page.url()).hash, '', 'the code leaves the address bar');
  assert.equal(new URL(page.url()).search, '');
  assert.equal(fs.existsSync(file), false, 'the file goes once its code is used');
  assert.equal(await page.title(), 'Kestrova');
  const token = await page.evaluate(() => sessionStorage.getItem('qwz.token'));
  assert.match(token, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.deepEqual(await context.cookies(), [], 'no cookie, which would go to every port');
  assert.deepEqual(policies, ["script-src 'self'; connect-src 'self' " + PARSER_URL.origin + "; object-src 'none'; base-uri 'none'"]);
  let stored = await browserStorage(page, context);
  assert.ok(stored.includes(token));
  assert.ok(!stored.includes(apiKey), stored);
  assert.equal(await monthName(page), 'März 2024');
  assert.equal(await page.$eval('.monthName', (e) => getComputedStyle(e).color), 'rgb(242, 148, 5)');

  // F5: the same calendar again, with the token of the tab and the key
  // from the server.
  await page.click('#prevMonth');
  await page.reload();
  await page.waitForSelector('.calendarDiv');
  await page.waitForFunction(() => document.getElementById('loading').style.display === 'none');
  assert.equal(await monthName(page), 'März 2024');
  assert.equal(await page.isVisible('#error'), false);
  stored = await browserStorage(page, context);
  assert.ok(!stored.includes(apiKey), stored);
  assert.deepEqual(await context.cookies(), []);
  if (process.env.QWZ_EVAL_SCREENSHOT)
    await page.screenshot({ path: process.env.QWZ_EVAL_SCREENSHOT, fullPage: true });
  // and a second time
  await page.reload();
  await page.waitForSelector('.calendarDiv');
  assert.equal(await monthName(page), 'März 2024');
  assert.deepEqual(alerts, []);
  if (v6Connections !== null)
    assert.equal(v6Connections, 0, 'nothing went to [::1]');
  await context.close();
});

// A plain server of somebody else's on 127.0.0.1: what the browser sends it.
async function listenOn(listenPort, answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    const [type, body] = answer(req);
    res.writeHead(200, { 'Content-Type': type, 'Access-Control-Allow-Origin': '*' });
    res.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: listenPort }, resolve);
  });
  children.push({ exitCode: null, kill: () => server.close() });
  return { seen, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// Sends every header another server received to ours: none may open a file.
async function replayToArchive(seen, name) {
  for (const { headers } of seen) {
    const sent = { ...headers };
    delete sent.host;
    delete sent.connection;
    const r = await fetch('http://127.0.0.1:' + port + '/archive/' + encodeURIComponent(name), { headers: sent });
    assert.equal(r.status, 403, JSON.stringify(headers));
  }
}

test('another server on 127.0.0.1 receives nothing that opens an archive file', async () => {
  const name = 'C_20240305_1200_Muster_Max_DF1.ddd';
  const { page, context } = await loadedPage(name);
  const token = await page.evaluate(() => sessionStorage.getItem('qwz.token'));
  const other = await listenOn(0, () => ['text/html', '<!DOCTYPE html><title>other</title>']);
  const there = 'http://127.0.0.1:' + other.port;
  // From the page: a fetch is refused by its policy, a picture goes out.
  const fetched = await page.evaluate(async (u) => {
    try { await fetch(u + '/fetched'); return 'sent'; } catch (e) { return 'refused'; }
  }, there);
  assert.equal(fetched, 'refused');
  await page.evaluate((u) => new Promise((resolve) => {
    const img = new Image();
    img.onload = img.onerror = resolve;
    img.src = u + '/picture';
  }), there);
  // A tab opened there by hand, with its favicon.
  const tab = await context.newPage();
  await tab.goto(there + '/');
  await tab.close();
  assert.ok(other.seen.some((r) => r.url === '/picture'));
  assert.ok(other.seen.some((r) => r.url === '/'));
  assert.ok(!other.seen.some((r) => r.url === '/fetched'));
  for (const r of other.seen)
    assert.ok(!JSON.stringify(r.headers).includes(token), JSON.stringify(r.headers));
  await replayToArchive(other.seen, name);
  await other.close();
  await context.close();
});

test('the page under a foreign host name that resolves to 127.0.0.1 is refused', async () => {
  const context = await browser.newContext({ acceptDownloads: false });
  const page = await context.newPage();
  const statuses = [];
  page.on('response', (r) => statuses.push([new URL(r.url()).pathname, r.status()]));
  // An empty refusal is no document: chromium treats it as a download.
  await page.goto('http://rebound.example:' + port + '/static/index.html').catch(() => {});
  assert.deepEqual(statuses, [['/static/index.html', 403]]);
  await context.close();
});

test('a name with "+ & # % ü" reaches its file; names and plates stay text', async () => {
  const { page, context } = await loadedPage('C_20240506_1200_Mü+ller & Co #1 %_DF2.ddd');
  assert.equal(await monthName(page), 'Mai 2024');
  await page.click('#day6');
  await page.click('#day6');
  await page.click('#detailsTable_btn0');
  const plateCell = await page.$eval('#detailsTable0 tr:nth-child(3) td:last-child', (td) =>
    [td.textContent, td.children.length]);
  assert.deepEqual(plateCell, ['<b>X;1</b>', 0]);
  const csv = await download(page, async () => { await page.click('#export_csv_btn'); await page.click('#export_file'); });
  assert.match(csv.name, /^Mü.b.ller;_Max .Ede.-2024_05_06-2024_05_06\.csv$/);
  await context.close();
});

test('calendar layout and navigation', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  assert.deepEqual(await page.$$eval('.calendarTh', (t) => t.map((e) => e.textContent)),
    ['Montag', 'Dienstag', 'Mittwoch', 'Donnerstag', 'Freitag', 'Samstag', 'Sonntag']);
  // the last month: right arrow grey
  assert.deepEqual(await arrows(page), ['orvalin/images/arrowLeft.png', 'orvalin/images/arrowRight_grey.png']);
  await page.click('#nextMonth');
  assert.equal(await monthName(page), 'März 2024');

  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Februar 2024');
  let rows = await cellTexts(page);
  assert.deepEqual(rows[0], [' ', ' ', ' ', '1', '2', '3', '4']);
  assert.deepEqual(rows.at(-1), ['26', '27', '28', '29', ' ', ' ', ' ']);
  // a day without changes is a full day of rest; one change drives all day
  assert.deepEqual(await page.$$eval('#day1 img', (i) => i.map((e) => e.title)), ['Pausenzeit']);
  assert.deepEqual(await page.$$eval('#day2 img', (i) => i.map((e) => e.title)), ['Lenkzeit']);
  assert.equal(await page.$$eval('#day3 .dataStrip', (s) => s.length), 0);
  assert.equal(await page.$eval('#day2 .dataStrip', (s) => getComputedStyle(s).backgroundColor), 'rgb(242, 148, 5)');

  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Januar 2024');
  rows = await cellTexts(page);
  assert.deepEqual(rows[0], ['1', '2', '3', '4', '5', '6', '7']);
  assert.deepEqual(rows.at(-1), ['29', '30', '31', ' ', ' ', ' ', ' ']);
  // the day at the month's end, recorded from 00:00 UTC, in every time zone
  assert.deepEqual(await page.$$eval('#day31 img', (i) => i.map((e) => e.title)),
    ['Arbeitszeit', 'Bereitschaftszeit', 'Lenkzeit', 'Pausenzeit']);
  assert.deepEqual(await page.$$eval('#day30 img', (i) => i.map((e) => e.title)), ['Arbeitszeit', 'Pausenzeit']);
  assert.equal(await page.$$eval('#day29 img', (i) => i.length), 0);
  assert.deepEqual(await arrows(page), ['orvalin/images/arrowLeft.png', 'orvalin/images/arrowRight.png']);

  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Dezember 2023');
  assert.deepEqual((await cellTexts(page)).at(-1), ['25', '26', '27', '28', '29', '30', '31']);
  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'November 2023');
  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Oktober 2023');
  assert.deepEqual((await cellTexts(page))[0], [' ', ' ', ' ', ' ', ' ', ' ', '1']);
  assert.deepEqual(await arrows(page), ['orvalin/images/arrowLeft_grey.png', 'orvalin/images/arrowRight.png']);
  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Oktober 2023');
  await page.click('#nextMonth');
  assert.equal(await monthName(page), 'November 2023');
  await context.close();
});

test('picks: no data, highlight of the interval, reverse order, charts', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  await goToMonth(page, 'Januar 2024');
  await page.click('#day15');
  assert.equal(await page.textContent('.dataCharts .information'), 'Keine Fahrerdaten verfügbar!');
  assert.equal(await page.evaluate(() => firstPick), null);

  await page.hover('#day31');
  assert.equal(await background(page, 31), 'rgba(255, 201, 123, 0.4)');
  await page.click('#day1');
  assert.equal(await page.$$eval('.dataCharts .information', (e) => e.length), 0);
  await page.hover('#day31');
  assert.equal(await background(page, 1), 'rgba(255, 201, 123, 0.85)');
  assert.equal(await background(page, 31), 'rgba(255, 201, 123, 0.85)');
  assert.equal(await background(page, 30), 'rgba(255, 201, 123, 0.4)');
  assert.equal(await background(page, 15), 'rgba(0, 0, 0, 0)', 'days without data stay plain');

  // the earlier day second: the interval is shown in date order
  await page.click('#nextMonth');
  await page.click('#day2');
  await page.click('#toggleCalender_btn');
  await goToMonth(page, 'Januar 2024');
  await page.click('#day30');
  await page.click('#nextMonth');
  await page.click('#nextMonth');
  await page.click('#prevMonth');
  assert.equal(await monthName(page), 'Februar 2024');
  // the first pick lies in the month before: the days up to the hovered one
  await page.hover('#day2');
  assert.equal(await background(page, 1), 'rgba(255, 201, 123, 0.4)');
  assert.equal(await background(page, 2), 'rgba(255, 201, 123, 0.85)');
  await page.click('#day2');
  assert.equal(await page.isVisible('.calendarDiv'), false);
  assert.equal(await page.isVisible('#toggleCalender_btn'), true);
  assert.deepEqual(await page.$$eval('.singleDay h3', (h) => h.map((e) => e.firstChild.textContent)),
    ['Dienstag 30.01.2024', 'Mittwoch 31.01.2024', 'Donnerstag 01.02.2024', 'Freitag 02.02.2024']);

  await page.click('#toggleCalender_btn');
  assert.equal(await page.isVisible('.calendarDiv'), true);
  assert.equal(await page.$$eval('.DayCharts', (e) => e.length), 0);
  // the same day twice: that one day
  await page.click('#day2');
  await page.click('#day2');
  assert.deepEqual(await page.$$eval('.singleDay h3', (h) => h.map((e) => e.firstChild.textContent)),
    ['Freitag 02.02.2024']);
  await context.close();
});

test('day charts: bars, colours, tooltip, zoomed tick labels', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  await goToMonth(page, 'Januar 2024');
  await page.click('#day31');
  await page.click('#day31');
  const bars = await page.$$eval('.singleDay rect.bar', (r) => r.map((e) => [e.getAttribute('class'),
    e.getAttribute('fill'), Number(e.getAttribute('x')).toFixed(1), Number(e.getAttribute('width')).toFixed(1)]));
  const x = (h) => ((h + 0.5) * 960 / 25).toFixed(1);
  const w = (h) => (h * 960 / 25).toFixed(1);
  assert.deepEqual(bars, [
    ['bar pause', '#0000ffd9', x(0), w(6)],
    ['bar steering', '#ff0000d9', x(6), w(4)],
    ['bar working', '#228b22d9', x(10), w(100 / 60)],
    ['bar standBy', '#cd853fd9', x(700 / 60), w(100 / 60)],
    ['bar steering', '#ff0000d9', x(800 / 60), w(200 / 60)],
    ['bar unknown', '#dcdc79d9', x(1000 / 60), w(200 / 60)],
    ['bar steering', '#ff0000d9', x(20), w(100 / 60)],
    ['bar pause', '#0000ffd9', x(1300 / 60), w(140 / 60)],
  ]);
  const ticks = () => page.$$eval('.singleDay .axis .tick text', (t) => t.map((e) => e.textContent));
  const initial = await ticks();
  assert.equal(initial[0], '0:00');
  assert.equal(initial.at(-1), '24:00');
  assert.ok(initial.every((t) => /^\d+:00$/.test(t)));

  await page.hover('.singleDay rect.bar.steering');
  assert.equal(await page.isVisible('.tooltip'), true);
  assert.equal(await page.$eval('.tooltip', (t) => t.innerText.replace(/\n/g, '|')), 'Lenkzeit|06:00 - 10:00');
  await page.hover('h1');
  assert.equal(await page.isVisible('.tooltip'), false);

  const box = await page.$eval('.singleDay svg', (s) => { const r = s.getBoundingClientRect(); return [r.x, r.y, r.width]; });
  await page.mouse.move(box[0] + box[2] / 2, box[1] + 60);
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -500); // factor 8
  await page.waitForFunction(() => [...document.querySelectorAll('.singleDay .axis .tick text')]
    .some((t) => !t.textContent.endsWith(':00')));
  const zoomed = await ticks();
  assert.ok(zoomed.every((t) => /^\d+:\d\d$/.test(t)), zoomed.join(' '));
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 500);
  await page.waitForFunction(() => [...document.querySelectorAll('.singleDay .axis .tick text')]
    .every((t) => t.textContent.endsWith(':00')) && document.querySelectorAll('.singleDay .axis .tick').length > 10);
  assert.equal((await ticks()).at(-1), '24:00');
  await context.close();
});

test('detail tables', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  await goToMonth(page, 'Februar 2024');
  await page.click('#day1');
  await page.click('#day2');
  assert.equal(await page.isVisible('#detailsTable6'), false);
  await page.click('#detailsTable_btn6');
  assert.equal(await page.isVisible('#detailsTable6'), true);
  const rows = (i) => page.$$eval('#detailsTable' + i + ' tr', (r) => r.map((e) =>
    [...e.children].map((c) => c.textContent)));
  const feb2 = await rows(6);
  assert.deepEqual(feb2[0], ['von (UTC)', 'bis (UTC)', 'Gefahrene Strecke [km]', 'Lenken [hhh:mm]',
    'Arbeit [hh:mm]', 'Pause [hh:mm]', 'Bereitschaft [hh:mm]', 'Unbekannte Zeit [hh:mm]', 'Fahrzeug-kennzeichen']);
  assert.deepEqual(feb2.slice(1), [
    ['00:00', '24:00', '-', '24:00', '-', '-', '-', '-', 'keine Angabe'],
    ['02.02.2024', '900', '24:00', '00:00', '00:00', '00:00', '00:00', 'keine Angabe'],
  ]);
  assert.deepEqual((await rows(5)).slice(1), [
    ['01.02.2024', '0', '00:00', '00:00', '24:00', '00:00', '00:00', ''],
  ]);
  assert.equal(await page.$eval('#detailsTable6 tr.sumRow', (r) => getComputedStyle(r).backgroundColor), 'rgb(204, 204, 204)');
  await page.click('#detailsTable_btn6');
  assert.equal(await page.isVisible('#detailsTable6'), false);
  await context.close();
});

test('CSV: exact bytes and file names', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  const exportWith = async (choice) => download(page, async () => {
    await page.click('#export_csv_btn');
    assert.equal(await page.isVisible('.popUp'), true);
    await page.check(choice);
    await page.click('#export_file');
  });

  let csv = await exportWith('#exp_detail');
  assert.equal(csv.name, 'Muster_Max-2024_März.csv');
  assert.equal(await page.isVisible('.popUp'), false);

  await page.click('#prevMonth');
  csv = await exportWith('#exp_total');
  assert.equal(csv.name, 'Muster_Max-2024_Februar.csv');
  assert.equal(csv.bytes.toString('utf8'), fixtures.csvFebruarySummary);

  await goToMonth(page, 'Januar 2024');
  await page.click('#day30');
  await page.click('#nextMonth');
  await page.click('#day2');
  csv = await exportWith('#exp_detail');
  assert.equal(csv.name, 'Muster_Max-2024_01_30-2024_02_02.csv');
  assert.deepEqual(csv.bytes, Buffer.from(fixtures.csvIntervalDetailed, 'utf8'));

  // a month without data: the message, and the page stays as it was
  await page.click('#toggleCalender_btn');
  await goToMonth(page, 'November 2023');
  await page.click('#export_csv_btn');
  await page.click('#export_file');
  assert.equal(await page.textContent('#error'),
    'Fehler aufgetreten: month: November and year: 2023 does not exist inside this file.');
  assert.equal(await page.isVisible('#error'), true);
  assert.equal(await page.isVisible('.calendarDiv'), true);
  assert.equal(await monthName(page), 'November 2023');
  assert.equal(await page.isVisible('#export_csv_btn'), true);
  assert.equal(await page.isVisible('#print_dialog_btn'), true);
  assert.equal(await page.$$eval('#toggleCalender_btn', (b) => b.length), 1);
  await page.click('#nextMonth');
  assert.equal(await monthName(page), 'Dezember 2023');
  assert.equal(await page.isVisible('#error'), false);
  csv = await exportWith('#exp_total');
  assert.equal(csv.name, 'Muster_Max-2023_Dezember.csv');
  await page.click('#day31');
  await page.click('#day31');
  assert.equal(await page.isVisible('#toggleCalender_btn'), true);
  await page.click('#toggleCalender_btn');
  assert.equal(await page.isVisible('.calendarDiv'), true);
  await context.close();
});

test('printing: the month, and the interval in its own window', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  await page.click('#prevMonth');
  // Backgrounds print as they are shown.
  const printAdjust = (p, selectors) => p.evaluate((sel) => sel.map((q) => {
    const style = getComputedStyle(document.querySelector(q));
    return [style.printColorAdjust, style.webkitPrintColorAdjust];
  }), selectors);
  await page.emulateMedia({ media: 'print' });
  assert.deepEqual(await printAdjust(page, ['#day2 .dataStrip', '#day2', '.legend']),
    [['exact', 'exact'], ['exact', 'exact'], ['exact', 'exact']]);
  await page.emulateMedia({ media: 'screen' });
  await page.click('#print_dialog_btn');
  assert.equal(await page.title(), 'Muster_Max-2024_Februar');
  assert.equal(await page.evaluate(() => window.__prints), 1);
  assert.equal(await page.isVisible('#print_dialog_btn'), true);

  await page.click('#day1');
  await page.click('#day2');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#print_dialog_btn')]);
  await popup.waitForFunction(() => window.__prints === 1 || document.title !== '');
  const doc = await popup.evaluate(() => ({
    title: document.title,
    sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    marks: [...document.querySelectorAll('img.watermark')].map((i) => i.getAttribute('src')),
    days: [...document.querySelectorAll('.printDay h3')].map((h) => h.firstChild.textContent),
    tablesShown: [...document.querySelectorAll('.printDay .detailsTable')].map((t) => t.style.display),
    buttons: [...document.querySelectorAll('.printDay .hideBtn')].map((b) => b.style.display),
    breaks: document.querySelectorAll('.pageBreak').length,
    bars: document.querySelectorAll('.printDay rect.bar').length,
  }));
  assert.equal(doc.title, 'Muster_Max-2024_02_01-2024_02_02');
  assert.equal(doc.sheets.length, 1);
  assert.ok(doc.sheets[0].endsWith('/static/orvalin/css/printStyle_chrome.css?time=1662077995'), doc.sheets[0]);
  assert.equal(doc.marks.length, 2);
  assert.ok(doc.marks.every((m) => m.endsWith('/static/orvalin/images/qwz-watermark.svg')));
  assert.deepEqual(doc.days, ['Donnerstag 01.02.2024', 'Freitag 02.02.2024']);
  assert.deepEqual(doc.tablesShown, ['', '']);
  assert.deepEqual(doc.buttons, ['none', 'none']);
  assert.equal(doc.breaks, 2);
  assert.equal(doc.bars, 1);
  await popup.emulateMedia({ media: 'print' });
  await popup.waitForFunction(() => document.styleSheets.length === 1 && document.querySelector('.printDay tr.sumRow'));
  assert.deepEqual(await printAdjust(popup, ['.printDay tr.sumRow', '.printDay tr:nth-child(2)', '.printDay rect.bar']),
    [['exact', 'exact'], ['exact', 'exact'], ['exact', 'exact']]);
  assert.equal(await popup.$eval('.printDay tr.sumRow', (r) => getComputedStyle(r).backgroundColor), 'rgb(204, 204, 204)');
  await popup.waitForFunction(() => window.__prints === 1);
  // the page itself is as before, and neither broke a rule of the policy
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(await popup.evaluate(() => window.__violations), []);
  assert.equal(await page.isVisible('#detailsTable5'), false);
  assert.equal(await page.isVisible('#detailsTable_btn5'), true);
  assert.equal(await page.isVisible('#print_dialog_btn'), true);
  await context.close();
});

test('failures: unreadable file, missing file, no identification', async () => {
  const alerted = async (page) => {
    while (page.alerts.length === 0) await page.waitForTimeout(50);
    await page.waitForFunction(() => document.getElementById('loading').style.display === 'none');
  };
  let r = await openPage('broken.ddd');
  await alerted(r.page);
  assert.equal(r.page.alerts.length, 1);
  assert.match(r.page.alerts[0], /^Daten konnten nicht verarbeitet werden: Datei kann nicht gelesen werden: /);
  assert.equal(await r.page.isVisible('.calendarDiv'), false);
  await r.context.close();

  r = await openPage('C_missing.ddd');
  await alerted(r.page);
  assert.deepEqual(r.page.alerts, ['Daten konnten nicht geladen werden: Not Found']);
  await r.context.close();

  r = await openPage('C_noid.ddd');
  await r.page.waitForSelector('#error', { state: 'visible' });
  assert.equal(await r.page.textContent('#error'), 'Fehler aufgetreten: Die Datei scheint defekt zu sein.');
  assert.equal(await r.page.isVisible('.cardHolder'), false);
  assert.deepEqual(r.page.alerts, []);
  await r.context.close();
});

test('the old tab of a replaced server, reloaded from whoever took its port, gives nothing away', async () => {
  const name = 'C_20240305_1200_Muster_Max_DF1.ddd';
  const { page, context } = await loadedPage(name);
  const oldPort = Number(new URL(page.url()).port);
  const oldToken = await page.evaluate(() => sessionStorage.getItem('qwz.token'));
  host.stdin.write('replace\n');
  port = Number((await hostLines(/^PORT /)).slice(5));
  // Another local user binds the port the main window gave up.
  const squatter = await listenOn(oldPort, () => ['text/html', '<!DOCTYPE html><title>squatted</title>']);
  await page.reload();
  assert.equal(await page.title(), 'squatted');
  const stored = await browserStorage(page, context);
  assert.ok(!stored.includes(apiKey), stored);
  assert.ok(stored.includes(oldToken), 'the tab keeps its token, of a server that is gone');
  await replayToArchive(squatter.seen, name);
  for (const path of ['/archive/' + encodeURIComponent(name), '/launch/key']) {
    const r = await fetch('http://127.0.0.1:' + port + path, { headers: { Authorization: 'Bearer ' + oldToken } });
    assert.equal(r.status, 403, path);
  }
  await squatter.close();
  await context.close();

  // The new server's own page loads.
  const fresh = await loadedPage(name);
  assert.equal(new URL(fresh.page.url()).port, String(port));
  await fresh.context.close();
});

test('the page runs no script but its own files', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  assert.deepEqual(await page.evaluate(() => window.__violations), [], 'the page itself breaks no rule');
  const ran = await page.evaluate(() => new Promise((resolve) => {
    window.__inline = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true;';
    document.body.appendChild(s);
    const button = document.createElement('button');
    button.setAttribute('onclick', 'window.__inline = true;');
    document.body.appendChild(button);
    button.click();
    resolve(window.__inline);
  }));
  assert.equal(ran, false);
  await page.waitForFunction(() => window.__violations.length === 2);
  assert.deepEqual(await page.evaluate(() => window.__violations), ['script-src-elem', 'script-src-attr']);
  await context.close();
});

test('page functions: times, months, activity classes, activity blocks', async () => {
  const { page, context } = await loadedPage('C_20240305_1200_Muster_Max_DF1.ddd');
  const r = await page.evaluate(() => {
    const feb = (y) => getNumDaysPerMonth(new Date(Date.UTC(y, 1, 1)));
    const saved = dddData;
    const records = (type, n) => ({ Type: type, CardDriverActivity: { CardActivityDailyRecordRecords: new Array(n).fill({}) } });
    dddData = { Blocks: [records('DriverCardDriverActivityData', 1), records('DriverCardDriverActivityDataGen2', 2)] };
    const both = getDrivingActivities().length;
    dddData = { Blocks: [records('DriverCardDriverActivityDataGen2', 2)] };
    const gen2Only = getDrivingActivities();
    dddData = { Blocks: [{ Type: 'DriverCardDriverActivityData', CardDriverActivity: { CardActivityDailyRecordRecords: [{
      Type: 'CardActivityDailyRecord', ActivityRecordDate: '2024-01-03T00:00:00Z', ActivityDayDistance: 1,
      ActivityChangeInfoRecords: [{ Type: 'ActivityChangeInfo', Minutes: 600, Activity: 3, CardStatus: 0, DrivingStatus: 0 },
        { Type: 'ActivityChangeInfo', Minutes: 300, Activity: 0, CardStatus: 0, DrivingStatus: 0 }] }] } }] };
    const disordered = [getAllActivities(0).map((a) => a.getDuration()), getSummary(0).getSteeringTime(),
      getSummary(0).getPauseTime()];
    // Dates without an offset are UTC, like those with "Z".
    dddData = { Blocks: [{ Type: 'DriverCardDriverActivityData', CardDriverActivity: { CardActivityDailyRecordRecords: [{
      Type: 'CardActivityDailyRecord', ActivityRecordDate: '2024-01-03T00:00:00', ActivityDayDistance: 1,
      ActivityChangeInfoRecords: [{ Type: 'ActivityChangeInfo', Minutes: 30, Activity: 3, CardStatus: 0, DrivingStatus: 0 }] }] } },
    { Type: 'DriverCardVehiclesUsed', CardVehiclesUsed: { CardVehicleRecordRecords: [{ VehicleFirstUse: '2024-01-03T00:10:00',
      VehicleLastUse: '2024-01-03 00:50:00', VehicleRegistration: { VehicleRegistrationNumber: 'B-UT 1' } }] } }] };
    const noOffset = [getIndex(utcDay(2024, 0, 3)), dataAvailable(utcDay(2024, 0, 3)), formatDate(recordDay(0)),
      determineLicensePlate(0, 0)];
    dddData = {};
    const noBlocks = getBlock('DriverCardIdentification');
    dddData = saved;
    return {
      times: [timeToStr(5), timeToStr(1440), timeToStr(6000), timeToStr(-3)],
      febs: [feb(2000), feb(2100), feb(2024), feb(2023)],
      classes: [determineActivity(0, 1, 0), determineActivity(0, 1, 1), determineActivity(0, 0, 0),
        determineActivity(1, 0, 0), determineActivity(2, 0, 0), determineActivity(3, 0, 0), determineActivity(7, 0, 0)],
      both, gen2Only, noBlocks, disordered, noOffset,
      outOfRange: getDrivingDetailsOfDay(99),
      dates: [formatDate(new Date(Date.UTC(2024, 0, 3))), formatDate(new Date('2024-01-31T23:30:00Z'))],
    };
  });
  assert.deepEqual(r, {
    times: ['00:05', '24:00', '100:00', '00:00'],
    febs: [29, 28, 29, 28],
    classes: ['unknown', 'pause', 'pause', 'standBy', 'working', 'steering', 'unknown'],
    both: 2, gen2Only: false, noBlocks: false, outOfRange: false,
    disordered: [[0, 840], 0, 840], // a change back in time starts at the one before it
    noOffset: [0, true, '03.01.2024', 'B-UT 1'],
    dates: ['03.01.2024', '31.01.2024'],
  });
  await context.close();
});

test('activity changes that go back in time: the day sums to 24:00', async () => {
  const { page, context } = await loadedPage('C_20240402_1200_Rueck_Lauf_DF3.ddd');
  assert.equal(await monthName(page), 'April 2024');
  await page.click('#day2');
  await page.click('#day2');
  await page.click('#detailsTable_btn0');
  const rows = await page.$$eval('#detailsTable0 tr', (r) => r.slice(1).map((e) =>
    [...e.children].map((c) => c.textContent)));
  assert.deepEqual(rows.map((r) => r.slice(0, 2)), [['00:00', '08:00'], ['08:00', '14:56'], ['14:56', '15:01'],
    ['15:01', '15:01'], ['15:01', '16:40'], ['16:40', '18:20'], ['18:20', '24:00'], ['02.04.2024', '12']]);
  const sums = rows.at(-1).slice(2, 7);
  assert.deepEqual(sums, ['08:36', '00:05', '15:19', '00:00', '00:00']);
  const minutes = sums.map((t) => t.split(':')).reduce((a, [h, m]) => a + Number(h) * 60 + Number(m), 0);
  assert.equal(minutes, 1440);
  // the bars follow each other without overlap
  const bars = await page.$$eval('.singleDay rect.bar', (r) => r.map((e) => [Number(e.getAttribute('x')),
    Number(e.getAttribute('width'))]));
  for (let i = 1; i < bars.length; i++)
    assert.ok(Math.abs(bars[i - 1][0] + bars[i - 1][1] - bars[i][0]) < 1e-6, JSON.stringify(bars));
  await context.close();
});

test('the bench\'s demo card: weeks of activity from a wrapped cyclic buffer', async (t) => {
  if (!fs.existsSync(path.join(work, 'data', 'Archiv', 'C_20261218_1700_demo.ddd'))) {
    t.skip('no demo card maker');
    return;
  }
  const { page, context } = await loadedPage('C_20261218_1700_demo.ddd');
  assert.equal(await monthName(page), 'Dezember 2026');
  const days = await page.$$eval('.calendarTd .dataStrip', (s) => s.map((e) => Number(e.parentElement.id.slice(3))));
  assert.ok(days.length >= 10 && days.at(-1) === 18, days.join(' '));
  await page.click('#day' + days[0]);
  await page.click('#day18');
  const charts = await page.$$eval('.singleDay', (d) => d.map((e) => e.querySelectorAll('rect.bar').length));
  assert.equal(charts.length, days.length, 'one chart per day with data');
  assert.ok(charts.every((n) => n >= 1));
  const plates = await page.$$eval('.singleDay tr.sumRow td:last-child', (t) => t.map((e) => e.textContent));
  assert.ok(plates.some((p) => /^[A-ZÄÖÜ]{1,3}-[A-Z]{1,2} \d+/.test(p)), plates.join(' | '));
  await context.close();
});
