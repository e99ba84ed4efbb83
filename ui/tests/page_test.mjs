// The page as a whole: markup and ids, texts, the security policy, themes, reduced motion, sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, UI_DIR } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const IDS = `app-main enable-btn status-line tray-hint onboarding onb-title onb-count onb-skip onb-driver onb-account onb-calib
  onb-calib-btn onb-call onb-call-text onb-autostart onb-done-btn update-banner update-text update-btn error-banner driver-banner
  driver-text driver-btn account-section account-form account-email account-password account-ref account-login-btn
  account-register-btn account-error account-info account-line invite-btn account-logout-btn invite-panel invite-code
  invite-copy-code invite-link invite-copy-link invite-count mic-select call-mic-hint system-mic-row system-mic-btn
  system-mic-hint strength-hint vl-hint vl-toggle input-meter input-db output-meter output-db calibrate-btn test-record cal-hint
  test-playback test-play-original test-play-cleaned test-status autostart-toggle onb-reopen about-btn latency cpu cal-score-mini
  rx-device-select rx-toggle rx-hint about-overlay about-title about-version about-close calibration-overlay cal-recording
  cal-timer cal-cancel cal-prompt cal-progress-bar cal-analyzing cal-results cal-score-ring cal-score-value cal-hw cal-env cal-sp
  cal-recommendations cal-applied-msg cal-apply cal-redo cal-done prism-grad`.split(/\s+/);

test('markup: every id once, one classic script last, no inline script or handler, texts typographic', async () => {
  const p = await suite.open();
  const counts = await p.page.evaluate((ids) => ids.map((id) => document.querySelectorAll('#' + id).length), IDS);
  assert.deepEqual(counts, IDS.map(() => 1));
  const html = readFileSync(join(UI_DIR, 'index.html'), 'utf8');
  const doc = await p.page.evaluate(() => {
    const scripts = Array.from(document.querySelectorAll('script'));
    const handlers = Array.from(document.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes)
      .filter((a) => /^on/i.test(a.name)).map((a) => el.tagName + ' ' + a.name));
    return {
      lang: document.documentElement.lang,
      title: document.title,
      scripts: scripts.map((s) => [s.getAttribute('src'), s.type, s.async, s.defer, s.textContent]),
      lastInBody: document.body.lastElementChild.tagName,
      bodyOrder: Array.from(document.body.children).map((e) => e.id || e.tagName),
      handlers,
      strengths: Array.from(document.querySelectorAll('.strength-btn')).map((b) => [b.dataset.strength, b.textContent, b.getAttribute('role')]),
    };
  });
  assert.deepEqual(doc.scripts, [['app.js', '', false, false, '']]);
  assert.equal(doc.lastInBody, 'SCRIPT');
  assert.deepEqual(doc.bodyOrder, ['app-main', 'about-overlay', 'calibration-overlay', 'SCRIPT']);
  assert.deepEqual(doc.handlers, []);
  assert.equal(doc.lang, 'fr');
  assert.equal(doc.title, 'NUVELA');
  assert.deepEqual(doc.strengths, [['auto', 'auto', 'radio'], ['low', 'légère', 'radio'], ['medium', 'moyenne', 'radio'], ['high', 'forte', 'radio']]);
  // French typography: no straight apostrophe or three dots in what the user reads.
  const visible = html.replace(/<[^>]*>/g, ' ');
  assert.doesNotMatch(visible, /'|\.\.\./);
  // Guillemets with ordinary spaces inside.
  assert.match(visible, /« m’écouter » enregistre 10 s pour comparer votre voix avant \/ après\./);
  await p.check();
});

test('texts at load, byte for byte', async () => {
  const p = await suite.open({ waitReady: false, apiNever: true });
  const expected = {
    'status-line': 'NUVELA est coupé. Activez-le avant votre appel.',
    'enable-btn': 'off',
    'strength-hint': 'Recommandé : s’adapte tout seul au bruit autour de vous.',
    'vl-hint': 'vérification…',
    'cal-hint': 'À faire une fois (15 s) : NUVELA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.',
    'rx-hint': 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici',
    'invite-code': '—',
    'about-version': 'version —',
    'driver-text': 'Micro virtuel requis pour vos appels.',
    'input-db': '--', 'output-db': '--', 'latency': '--', 'cpu': '--', 'cal-score-mini': '--',
    'cal-timer': '15', 'cal-score-value': '--',
    'cal-applied-msg': 'Optimisations appliquées ✓',
    'update-btn': 'mettre à jour',
    'onb-call-text': 'Activez NUVELA, puis dans Zoom, Teams ou Meet choisissez son micro.',
  };
  for (const [id, text] of Object.entries(expected)) assert.equal(await p.text(id), text, id);
  const labels = await p.page.evaluate(() => ({
    enable: document.getElementById('enable-btn').getAttribute('aria-label'),
    calibrate: document.getElementById('calibrate-btn').getAttribute('aria-label'),
    record: document.getElementById('test-record').getAttribute('aria-label'),
    refMax: document.getElementById('account-ref').maxLength,
    vlDisabled: document.getElementById('vl-toggle').disabled,
    advancedOpen: document.querySelector('details.advanced-section').open,
  }));
  assert.deepEqual(labels, {
    enable: 'Activer ou couper la réduction de bruit', calibrate: 'Régler mon micro (15 secondes)',
    record: 'M’écouter : enregistrer 10 secondes et comparer', refMax: 12, vlDisabled: true, advancedOpen: false,
  });
  await p.check();
});

test('the policy refuses an inline script; the page itself causes no violation', async () => {
  const p = await suite.open();
  const response = await p.page.request.get(suite.server.url);
  const csp = response.headers()['content-security-policy'];
  assert.match(csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline'; img-src 'self' data:;/);
  await p.check();
  const refused = await p.page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1;';
    document.body.appendChild(s);
    await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
    return { inline: window.__inline === undefined, violations: window.__fake.violations };
  });
  assert.deepEqual(refused, { inline: true, violations: ['script-src-elem inline'] });
});

test('logo: a 128 × 128 RGBA PNG, drawn at 64 × 64 in About', async () => {
  const png = readFileSync(join(UI_DIR, 'img', 'nuvela.png'));
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [128, 128, 8, 6]);
  const p = await suite.open();
  await p.fake.emit('show-about');
  const img = await p.page.evaluate(async () => {
    const i = document.querySelector('.about-head img');
    await i.decode();
    const r = i.getBoundingClientRect();
    return [i.naturalWidth, i.naturalHeight, r.width, r.height, i.alt];
  });
  assert.deepEqual(img, [128, 128, 64, 64, '']);
  await p.check();
});

test('themes: light and dark tokens from the system preference; the accent stays', async () => {
  for (const [scheme, bg, ink, panel] of [['light', 'rgb(241, 242, 244)', 'rgb(13, 16, 21)', 'rgb(250, 251, 252)'],
    ['dark', 'rgb(17, 19, 23)', 'rgb(238, 240, 243)', 'rgb(24, 27, 32)']]) {
    const p = await suite.open({ colorScheme: scheme });
    assert.equal(await p.computed('body', 'background-color'), bg, scheme);
    assert.equal(await p.computed('body', 'color'), ink, scheme);
    assert.equal(await p.computed('.strength-btn[data-strength="low"]', 'background-color'), panel, scheme);
    assert.match(await p.computed('.meter-fill-out', 'background-image'),
      /linear-gradient\(90deg, rgb\(103, 184, 245\), rgb\(127, 140, 240\), rgb\(192, 139, 232\), rgb\(232, 139, 176\), rgb\(232, 166, 107\)\)/);
    // The active strength button is ink-filled in both themes.
    assert.equal(await p.computed('.strength-btn.active', 'background-color'), ink, scheme);
    await p.check();
  }
});

test('reduced motion: transitions and animations last 0.01 ms', async () => {
  for (const [motion, meter, overlay] of [['no-preference', '0.08s', '0.2s'], ['reduce', '1e-05s', '1e-05s']]) {
    const p = await suite.open({ reducedMotion: motion });
    assert.equal(await p.computed('#input-meter', 'transition-duration'), meter, motion);
    await p.click('calibrate-btn');
    assert.equal(await p.computed('#calibration-overlay', 'animation-duration'), overlay, motion);
    assert.equal(await p.computed('.cal-icon', 'animation-duration'), motion === 'reduce' ? '1e-05s' : '1s');
    await p.check();
  }
});

test('state classes: hidden beats flex; status tints; the column scrolls, the body never', async () => {
  const p = await suite.open({ height: 480 });
  assert.equal(await p.computed('#update-banner', 'display'), 'none');
  await p.fake.emit('update-available', { version: '1.0.0', body: null });
  assert.equal(await p.computed('#update-banner', 'display'), 'flex');
  assert.equal(await p.computed('#status-line', 'background-color'), 'rgba(194, 64, 47, 0.06)');
  await p.click('enable-btn');
  assert.equal(await p.computed('#status-line', 'background-color'), 'rgba(46, 160, 67, 0.07)');
  await p.fake.emit('engine-recovering', { message: 'x', attempt: 1 });
  assert.equal(await p.computed('#status-line', 'background-color'), 'rgba(176, 120, 24, 0.1)');
  await p.click('.advanced-section > summary');
  const sizes = await p.page.evaluate(() => {
    const app = document.getElementById('app-main');
    app.scrollTop = 10000;
    return { app: [app.clientHeight, app.scrollHeight > app.clientHeight, app.scrollTop > 0],
      body: document.scrollingElement.scrollHeight <= window.innerHeight };
  });
  assert.deepEqual(sizes, { app: [480, true, true], body: true });
  await p.check();
});
