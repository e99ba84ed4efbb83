// Start-up: waiting for the bridge, the microphone list, saved settings, the auto switch-on,
// the first-steps guide and the keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const SETUP_ORDER = [
  'list_input_devices',
  'get_last_calibration', // setupCalibration
  'list_virtual_input_devices', // setupReceiveMode
  'account_status', // refreshAccount
  'voicelock_status', // setupVoiceLock
  'autostart_get', // setupOnboarding
  'virtual_driver_status', // setupDriver
  'system_mic_status', // setupSystemMic
  'system_mic_status', // setupTray: setEnabledUI(false)
  'tray_set_state',
];

test('start-up waits for the device list, then sets every part up in order', async () => {
  const p = await suite.open({ replies: { list_input_devices: { hold: true } }, waitReady: false });
  await p.page.waitForFunction(() => window.__fake.calls.length > 0);
  await p.settle();
  assert.deepEqual(await p.fake.names(), ['list_input_devices'], 'nothing else before the device list');
  await p.fake.release('list_input_devices', { value: [{ name: 'Test Microphone' }] });
  const names = await p.fake.names();
  assert.deepEqual(names.slice(0, SETUP_ORDER.length), SETUP_ORDER);
  assert.deepEqual(await p.fake.argsOf('tray_set_state'), [{ on: false }]);
  // The account reply re-reads the Voice Lock row; nothing switches processing on by itself.
  assert.ok(!names.includes('start_engine'));
  assert.equal(await p.text('enable-btn'), 'off');
  assert.equal(await p.text('status-line'), 'NUVELA est coupé. Activez-le avant votre appel.');
  assert.equal(await p.text('tray-hint'),
    'Fermer cette fenêtre ne coupe pas NUVELA : il reste dans la zone de notification de votre bureau (◆).');
  // The events the page follows.
  for (const name of ['tray-toggle', 'engine-recovering', 'engine-recovered', 'engine-recovery-failed',
    'calibration-progress', 'voicelock-enrolled', 'update-available', 'show-about']) {
    assert.equal(await p.fake.listenerCount(name), 1, name);
  }
  await p.check();
});

test('the bridge appearing after 4.9 s: start-up proceeds', async () => {
  const p = await suite.open({ apiDelayMs: 4900 });
  await p.tick(4800);
  assert.deepEqual(await p.fake.names(), []);
  await p.tick(200);
  assert.equal((await p.fake.names())[0], 'list_input_devices');
  assert.equal(await p.page.locator('#app-main').count(), 1);
  await p.check();
});

test('the bridge never appearing: only the red message after about 5 s, and no command', async () => {
  const p = await suite.open({ apiNever: true });
  await p.tick(4000);
  assert.equal(await p.page.locator('#app-main').count(), 1);
  await p.tick(1100);
  const body = await p.page.evaluate(() => ({
    html: document.body.children.length,
    text: document.body.textContent,
    style: document.body.firstElementChild.getAttribute('style'),
  }));
  assert.deepEqual(body, { html: 1, text: 'Interface indisponible : relancez NUVELA.',
    style: 'color:#ef4444;padding:24px;font-family:system-ui' });
  await p.tick(10000);
  assert.deepEqual(await p.page.evaluate(() => window.__fake.calls.length), 0);
  await p.check();
});

test('microphone list: names as text, saved choice restored, a vanished one leaves the first', async () => {
  const devices = [{ name: 'Test Microphone' }, { name: '<b>Casque</b> & "Bluetooth"' }, { name: 'USB' }];
  let p = await suite.open({
    replies: { list_input_devices: { value: devices } },
    storage: { 'nuvela-settings': JSON.stringify({ mic: '<b>Casque</b> & "Bluetooth"' }) },
  });
  const options = await p.page.evaluate(() => Array.from(document.querySelectorAll('#mic-select option'))
    .map((o) => [o.value, o.textContent, o.children.length]));
  assert.deepEqual(options, devices.map((d) => [d.name, d.name, 0]));
  assert.equal(await p.value('mic-select'), '<b>Casque</b> & "Bluetooth"');
  assert.equal(await p.shown('error-banner'), false);
  await p.check();

  p = await suite.open({
    replies: { list_input_devices: { value: devices } },
    storage: { 'nuvela-settings': JSON.stringify({ mic: 'Unplugged', strength: 'loud' }) },
  });
  assert.equal(await p.value('mic-select'), 'Test Microphone');
  assert.equal(await p.page.getAttribute('.strength-btn.active', 'data-strength'), 'auto');
  // The stored value stays until the user picks another device.
  assert.equal((await p.settings()).mic, 'Unplugged');
  await p.page.selectOption('#mic-select', 'USB');
  await p.settle();
  assert.deepEqual(await p.settings(), { mic: 'USB', strength: 'loud' });
  assert.deepEqual(await p.fake.argsOf('select_input_device'), [], 'nothing sent while off');
  await p.check();
});

test('no microphone, or a failed list: banner, empty list, the rest still works', async () => {
  for (const [reply, banner] of [
    [{ value: [] }, 'Aucun micro détecté. Branchez un micro puis relancez NUVELA.'],
    [{ error: 'Failed to enumerate input devices' }, 'Failed to enumerate input devices'],
  ]) {
    const p = await suite.open({ replies: { list_input_devices: reply } });
    assert.equal(await p.text('error-banner'), banner);
    assert.equal(await p.shown('error-banner'), true);
    assert.equal(await p.page.locator('#mic-select option').count(), 0);
    await p.click('.advanced-section > summary');
    await p.click('about-btn');
    assert.equal(await p.shown('about-overlay'), true);
    await p.click('about-close');
    assert.equal(await p.shown('account-form'), true);
    // Switching on sends the empty name and shows the back end's refusal.
    await p.fake.set('select_input_device', { error: "Input device '' not found" });
    await p.click('enable-btn');
    assert.deepEqual(await p.fake.argsOf('select_input_device'), [{ name: '' }]);
    assert.equal(await p.text('error-banner'), "Input device '' not found");
    assert.equal(await p.text('enable-btn'), 'off');
    await p.check();
  }
});

test('saved settings: device, strength and the on state come back through the switch', async () => {
  const p = await suite.open({
    replies: { list_input_devices: { value: [{ name: 'Test Microphone' }, { name: 'USB Headset' }] } },
    storage: { 'nuvela-settings': JSON.stringify({ mic: 'USB Headset', strength: 'high', wasOn: true }) },
  });
  assert.equal(await p.value('mic-select'), 'USB Headset');
  assert.equal(await p.page.getAttribute('.strength-btn.active', 'data-strength'), 'high');
  assert.equal(await p.text('strength-hint'), 'Forte : supprime tout le bruit (open space, rue, chantier).');
  const names = await p.fake.names(['select_input_device', 'start_engine', 'set_strength', 'tray_set_state']);
  assert.deepEqual(names, ['tray_set_state', 'select_input_device', 'start_engine', 'set_strength', 'tray_set_state']);
  assert.deepEqual(await p.fake.argsOf('select_input_device'), [{ name: 'USB Headset' }]);
  assert.deepEqual(await p.fake.argsOf('set_strength'), [{ strength: 'high' }]);
  assert.deepEqual(await p.fake.argsOf('tray_set_state'), [{ on: false }, { on: true }]);
  assert.equal(await p.text('enable-btn'), 'on');
  assert.deepEqual(await p.settings(), { mic: 'USB Headset', strength: 'high', wasOn: true });
  await p.check();
});

test('the start-up off state keeps a stored wasOn; later switches save it, merged with the rest', async () => {
  // wasOn true, but the switch-on fails: the failure is a real change and is saved.
  let p = await suite.open({
    replies: { start_engine: { hold: true } },
    storage: { 'nuvela-settings': JSON.stringify({ wasOn: true, mic: 'Test Microphone' }) },
  });
  assert.equal((await p.settings()).wasOn, true, 'start-up does not overwrite wasOn');
  assert.equal(await p.text('enable-btn'), '…');
  await p.fake.release('start_engine', { error: 'Micro virtuel non installé. Installez-le depuis NUVELA.' });
  assert.deepEqual(await p.settings(), { wasOn: false, mic: 'Test Microphone' });
  await p.check();

  // A record that is not a settings object: nothing restored, the next change saves a fresh record.
  for (const stored of ['[true]', 'null', '"wasOn"']) {
    p = await suite.open({ storage: { 'nuvela-settings': stored } });
    await p.click('.strength-btn[data-strength="medium"]');
    assert.deepEqual(await p.settings(), { strength: 'medium' }, stored);
    await p.check();
  }
  p = await suite.open({ storage: { 'nuvela-settings': '{not json' } });
  assert.deepEqual(await p.fake.argsOf('start_engine'), []);
  await p.click('.strength-btn[data-strength="low"]');
  assert.deepEqual(await p.settings(), { strength: 'low' });
  await p.click('enable-btn');
  assert.deepEqual(await p.settings(), { strength: 'low', wasOn: true });
  await p.click('enable-btn');
  assert.deepEqual(await p.settings(), { strength: 'low', wasOn: false });
  await p.check();
});

test('unusable storage: nothing remembered, nothing broken', async () => {
  const p = await suite.open({ storageBroken: true });
  assert.equal(await p.shown('onboarding'), true);
  await p.click('.strength-btn[data-strength="high"]');
  await p.click('enable-btn');
  assert.deepEqual(await p.fake.argsOf('set_strength'), [{ strength: 'high' }]);
  assert.equal(await p.text('enable-btn'), 'on');
  await p.click('onb-skip');
  assert.equal(await p.shown('onboarding'), true, 'the skip cannot be remembered');
  assert.equal(await p.shown('error-banner'), false);
  await p.check();
});

test('first-steps guide: steps follow the flags, skip and reopen persist', async () => {
  const marks = (p) => p.page.evaluate(() => ['onb-driver', 'onb-account', 'onb-calib', 'onb-call']
    .map((id) => { const c = document.getElementById(id).classList; return c.contains('done') ? 'done' : c.contains('current') ? 'current' : '-'; }));
  const noDriver = { value: { device: null, can_install: false, mic_name: null, upgrade: null } };

  let p = await suite.open({ replies: { virtual_driver_status: noDriver } });
  assert.equal(await p.shown('onboarding'), true);
  assert.deepEqual(await marks(p), ['current', '-', '-', '-']);
  assert.equal(await p.text('onb-count'), '· 0/4');
  assert.equal(await p.visible('onb-calib-btn'), false);
  await p.check();

  p = await suite.open();
  await p.fake.set('account_status', { value: { logged_in: true, email: 'a@b.fr' } });
  await p.tick(600000); // the 10-minute account refresh
  assert.deepEqual(await marks(p), ['done', 'done', 'current', '-']);
  assert.equal(await p.text('onb-count'), '· 2/4');
  assert.equal(await p.visible('onb-calib-btn'), true);
  await p.click('onb-calib-btn');
  assert.equal(await p.shown('calibration-overlay'), true, 'the guide opens the calibration');
  await p.click('cal-cancel');
  await p.fake.emit('calibration-progress', { type: 'done', report: { score: 70, hardware_score: 1,
    environment_score: 2, speech_score: 3, recommendations: ['Configuration optimale. Aucun probleme detecte.'] } });
  await p.click('cal-done');
  assert.deepEqual(await marks(p), ['done', 'done', 'done', 'current']);
  assert.equal(await p.text('onb-count'), '· 3/4');
  assert.equal(await p.visible('onb-autostart'), true);
  assert.equal(await p.visible('onb-done-btn'), true);
  // Logging out takes the account step back.
  await p.fake.set('account_status', { value: { logged_in: false, email: null } });
  await p.tick(600000);
  assert.deepEqual(await marks(p), ['done', 'current', 'done', '-']);
  assert.equal(await p.text('onb-count'), '· 2/4');

  await p.click('onb-skip');
  assert.equal(await p.shown('onboarding'), false);
  assert.equal(await p.storage('nuvela-onboarded'), '1');
  await p.reload();
  assert.equal(await p.shown('onboarding'), false, 'skipped stays skipped');
  await p.click('.advanced-section > summary');
  await p.click('onb-reopen');
  assert.equal(await p.storage('nuvela-onboarded'), '0');
  assert.equal(await p.shown('onboarding'), true);
  assert.deepEqual(await marks(p), ['done', 'current', '-', '-']);
  await p.check();
});

test('first-steps done button: autostart switched on when ticked, a refusal still closes the guide', async () => {
  const ready = { get_last_calibration: { value: { score: 80 } }, account_status: { value: { logged_in: true, email: 'x@y.fr' } } };
  let p = await suite.open({ replies: ready });
  assert.equal(await p.page.isChecked('#onb-autostart'), true);
  assert.equal(await p.page.isChecked('#autostart-toggle'), false);
  await p.click('onb-done-btn');
  assert.deepEqual(await p.fake.argsOf('autostart_set'), [{ enabled: true }]);
  assert.equal(await p.page.isChecked('#autostart-toggle'), true);
  assert.equal(await p.shown('onboarding'), false);
  await p.check();

  p = await suite.open({ replies: { ...ready, autostart_set: { error: 'autostart folder blocked' } } });
  await p.click('onb-done-btn');
  assert.equal(await p.shown('onboarding'), false);
  assert.equal(await p.shown('error-banner'), false);
  await p.check();

  p = await suite.open({ replies: ready });
  await p.page.uncheck('#onb-autostart');
  await p.click('onb-done-btn');
  assert.deepEqual(await p.fake.argsOf('autostart_set'), [], 'the guide never switches autostart off');
  await p.check();
});

test('advanced autostart box: read at start, switched, a refusal goes to the banner', async () => {
  const p = await suite.open({ replies: { autostart_get: { value: true }, autostart_set: { value: false } } });
  await p.click('.advanced-section > summary');
  assert.equal(await p.page.isChecked('#autostart-toggle'), true);
  await p.click('autostart-toggle');
  assert.deepEqual(await p.fake.argsOf('autostart_set'), [{ enabled: false }]);
  assert.equal(await p.page.isChecked('#autostart-toggle'), false);
  await p.fake.set('autostart_set', { error: 'Permission denied' });
  await p.click('autostart-toggle');
  assert.equal(await p.text('error-banner'), 'Permission denied');
  assert.equal(await p.page.isChecked('#autostart-toggle'), true, 'the box stays as the user set it');
  await p.check();
});

test('strength keys: arrows move, wrap and select; a single tab stop', async () => {
  const p = await suite.open();
  const active = () => p.page.getAttribute('.strength-btn.active', 'data-strength');
  await p.page.focus('.strength-btn[data-strength="high"]');
  await p.press('ArrowRight');
  assert.equal(await active(), 'auto');
  await p.press('ArrowLeft');
  assert.equal(await active(), 'high');
  await p.press('ArrowDown');
  assert.equal(await active(), 'auto');
  await p.press('ArrowUp');
  assert.equal(await active(), 'high');
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.strength), 'high');
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('.strength-btn'))
    .map((b) => [b.tabIndex, b.getAttribute('aria-checked')])), [[-1, 'false'], [-1, 'false'], [-1, 'false'], [0, 'true']]);
  assert.equal((await p.settings()).strength, 'high');
  await p.check();
});

test('calibration overlay keys: Escape cancels, hides or closes; Tab stays inside', async () => {
  const p = await suite.open();
  await p.click('calibrate-btn');
  await p.press('Escape');
  assert.equal(await p.shown('calibration-overlay'), false);
  assert.deepEqual(await p.fake.names(['cancel_calibration']), ['cancel_calibration']);

  await p.click('calibrate-btn');
  await p.fake.emit('calibration-progress', { type: 'analyzing' });
  await p.press('Escape');
  assert.equal(await p.shown('calibration-overlay'), false);
  assert.equal((await p.fake.names(['cancel_calibration'])).length, 1, 'no cancel while analysing');
  await p.fake.emit('calibration-progress', { type: 'done', report: { score: 50, hardware_score: 1,
    environment_score: 2, speech_score: 3, recommendations: ['x'] } });
  assert.equal(await p.shown('calibration-overlay'), true);

  // Results: the candidates are apply, redo and done.
  const focused = () => p.page.evaluate(() => document.activeElement.id);
  await p.page.focus('#enable-btn'); // behind the overlay
  await p.press('Tab');
  assert.equal(await focused(), 'cal-apply');
  await p.press('Shift+Tab');
  assert.equal(await focused(), 'cal-done');
  await p.press('Tab');
  assert.equal(await focused(), 'cal-apply');
  await p.press('Tab');
  assert.equal(await focused(), 'cal-redo');
  await p.click('cal-apply'); // disabled now: redo and done remain
  await p.page.focus('#cal-done');
  await p.press('Tab');
  assert.equal(await focused(), 'cal-redo');
  await p.press('Escape');
  assert.equal(await p.shown('calibration-overlay'), false);
  assert.equal((await p.fake.names(['cancel_calibration'])).length, 1);
  // Keys do nothing to the overlay while it is hidden.
  await p.press('Escape');
  assert.equal((await p.fake.names(['cancel_calibration'])).length, 1);
  await p.check();
});
