// Test harness: a local static server that serves the page's files with the program's security
// policy, Debian's Chromium driven by playwright-core, and the page opened against the fake back
// end (fake_backend.js) under a paused fake clock.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = join(here, '..');
const FAKE_SOURCE = readFileSync(join(here, 'fake_backend.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png',
};
const ASSETS = ['/index.html', '/app.js', '/style.css', '/img/nuvela.png'];

// The page's policy as the program sends it, with the script's hash added to script-src.
export function policy() {
  const script = readFileSync(join(UI_DIR, 'app.js'));
  const hash = "'sha256-" + createHash('sha256').update(script).digest('base64') + "'";
  return `default-src 'self'; script-src 'self' ${hash}; style-src 'self' 'unsafe-inline'; ` +
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost; object-src 'none'; " +
    "base-uri 'none'; frame-ancestors 'none'";
}

// Serves the four page files; any other path gets the page, as the program's asset protocol does.
export function startServer() {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    if (path === '' || path === '/') path = '/index.html';
    let file = normalize(join(UI_DIR, path));
    if (!ASSETS.includes(path) || !existsSync(file) || !statSync(file).isFile()) file = join(UI_DIR, 'index.html');
    const type = TYPES[extname(file)] || 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy();
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

export const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launchChromium() {
  // playwright-core gives every launch a fresh temporary profile (user data folder).
  return chromium.launch({
    executablePath: process.env.NUVELA_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
  });
}

const START = new Date('2026-12-17T10:00:00Z');

// One browser, one server and one tab per test file: starting a renderer costs seconds on a busy
// machine, so every test navigates the same tab again, with its own fake back end and storage.
export async function startSuite() {
  const server = await startServer();
  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 380, height: 760 }, locale: 'fr-FR' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  // Installed running, then paused a little ahead: from then on time moves only when a test says.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(new Date(START.getTime() + 600000));
  await page.addInitScript({ content: FAKE_SOURCE });
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy|Refused to/.test(m.text())) {
      problems.push('console ' + m.type() + ': ' + m.text());
    }
  });
  let run = 0;
  return {
    server,
    browser,
    page,
    open: (options) => openPage(page, server.url, ++run, problems, options || {}),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page against the fake back end.
// options: replies ({cmd: {value}|{error}|{hold: true}|{echo: argName}}), storage (local-storage
// items the test starts with), colorScheme, reducedMotion, height, apiDelayMs, apiNever, noEvents,
// clipboardRefuses, copyCommandFails, versionFails, storageBroken, waitReady (default: wait until start-up ran).
async function openPage(page, url, run, problems, options) {
  problems.length = 0;
  await page.emulateMedia({
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
  });
  await page.setViewportSize({ width: 380, height: options.height || 760 });
  const config = {
    run,
    replies: options.replies || {},
    storage: options.storage || {},
    apiDelayMs: options.apiDelayMs || 0,
    apiNever: !!options.apiNever,
    noEvents: !!options.noEvents,
    clipboardRefuses: !!options.clipboardRefuses,
    copyCommandFails: !!options.copyCommandFails,
    versionFails: !!options.versionFails,
    storageBroken: !!options.storageBroken,
  };
  await page.goto(url + '?fake=' + encodeURIComponent(JSON.stringify(config)));
  const waitReady = options.waitReady !== undefined ? options.waitReady : !options.apiNever && !options.apiDelayMs;
  if (waitReady) await ready(page);

  const evaluate = (fn, arg) => page.evaluate(fn, arg);
  const fake = {
    calls: () => evaluate(() => window.__fake.calls),
    names: (only) => evaluate((o) => window.__fake.names(o), only || null),
    argsOf: (cmd) => evaluate((c) => window.__fake.argsOf(c), cmd),
    set: (cmd, outcome) => evaluate(([c, o]) => window.__fake.set(c, o), [cmd, outcome]),
    release: async (cmd, outcome) => {
      await evaluate(([c, o]) => window.__fake.release(c, o), [cmd, outcome || { value: null }]);
      await settle(page);
    },
    heldCount: (cmd) => evaluate((c) => window.__fake.heldCount(c), cmd),
    emit: async (name, payload) => {
      const n = await evaluate(([e, p]) => window.__fake.emit(e, p), [name, payload === undefined ? null : payload]);
      await settle(page);
      return n;
    },
    clearCalls: () => evaluate(() => { window.__fake.calls.length = 0; }),
    windowShows: () => evaluate(() => window.__fake.windowShows),
    versionQueries: () => evaluate(() => window.__fake.versionQueries),
    listenerCount: (name) => evaluate((n) => (window.__fake.listeners[n] || []).length, name),
  };

  const sel = (s) => (/^[#.[]/.test(s) ? s : '#' + s);
  return {
    page,
    fake,
    text: (id) => evaluate((i) => document.getElementById(i).textContent, id),
    value: (id) => evaluate((i) => document.getElementById(i).value, id),
    hasClass: (id, cls) => evaluate(([i, c]) => document.getElementById(i).classList.contains(c), [id, cls]),
    shown: (id) => evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id),
    visible: (id) => evaluate((i) => document.getElementById(i).getClientRects().length > 0, id),
    attr: (id, name) => evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]),
    disabled: (id) => evaluate((i) => document.getElementById(i).disabled, id),
    style: (id, prop) => evaluate(([i, p]) => document.getElementById(i).style[p], [id, prop]),
    computed: (selector, prop) => evaluate(([s, p]) => getComputedStyle(document.querySelector(s)).getPropertyValue(p),
      [selector, prop]),
    click: async (selector) => {
      await page.click(sel(selector));
      await settle(page);
    },
    press: async (key) => {
      await page.keyboard.press(key);
      await settle(page);
    },
    storage: (key) => evaluate((k) => localStorage.getItem(k), key),
    settings: () => evaluate(() => JSON.parse(localStorage.getItem('nuvela-settings') || 'null')),
    settle: () => settle(page),
    // Moves the fake clock on, running the timers that fall due.
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await settle(page);
    },
    async reload() {
      await page.reload();
      await ready(page);
    },
    // Fails on any page error, console error or policy violation seen so far.
    async check() {
      const violations = await evaluate(() => (window.__fake ? window.__fake.violations : []));
      const all = problems.concat(violations.map((v) => 'policy violation: ' + v));
      if (all.length) throw new Error('page problems:\n' + all.join('\n'));
    },
  };
}

// Lets pending promise callbacks of the page run: replies of the fake back end are microtasks, so
// one macrotask (a message, which the fake clock leaves alone) comes after all of them.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  }));
}

// Start-up has run once the tray set-up has drawn the off state (its tray_set_state call).
export async function ready(page) {
  await page.waitForFunction(() => window.__fake && window.__fake.calls.some((c) => c.cmd === 'tray_set_state'), null, { timeout: 30000 });
  await settle(page);
}

// Runs body against a freshly opened page and fails it on page errors and policy violations.
export function withPage(suite, options, body) {
  return async () => {
    const p = await suite().open(options);
    await body(p);
    await p.check();
  };
}
