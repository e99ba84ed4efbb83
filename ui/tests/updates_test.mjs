// The update banner, the virtual-microphone banner and call hint, the system-microphone row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const driver = (device, can_install, mic_name, upgrade) => ({ value: { device, can_install, mic_name, upgrade } });

test('update banner and install: one installation, "Erreur" for 3 s, never the reason', async () => {
  const p = await suite.open();
  assert.equal(await p.shown('update-banner'), false);
  await p.fake.emit('update-available', { version: '0.4.0', body: '<b>notes</b>' });
  assert.equal(await p.shown('update-banner'), true);
  assert.equal(await p.text('update-text'), 'v0.4.0 disponible');
  await p.fake.emit('update-available', { version: '0.4.1', body: null });
  assert.equal(await p.text('update-text'), 'v0.4.1 disponible');

  await p.fake.set('install_update', { hold: true });
  await p.click('update-btn');
  assert.deepEqual([await p.text('update-btn'), await p.disabled('update-btn')], ['Téléchargement…', true]);
  await p.page.evaluate(() => document.getElementById('update-btn').click()); // a disabled button: nothing
  assert.equal(await p.fake.heldCount('install_update'), 1);
  await p.fake.release('install_update', { error: 'signature check failed' });
  assert.deepEqual([await p.text('update-btn'), await p.disabled('update-btn')], ['Erreur', true]);
  assert.equal(await p.shown('error-banner'), false);
  await p.tick(2900);
  assert.equal(await p.text('update-btn'), 'Erreur');
  await p.tick(100);
  assert.deepEqual([await p.text('update-btn'), await p.disabled('update-btn')], ['mettre à jour', false]);

  // Success: the program restarts; the page waits with the button disabled.
  await p.fake.set('install_update', { value: null });
  await p.click('update-btn');
  await p.tick(5000);
  assert.deepEqual([await p.text('update-btn'), await p.disabled('update-btn')], ['Téléchargement…', true]);
  assert.equal(await p.shown('update-banner'), true);
  await p.check();
});

test('an update offer sent before the page listens is shown once it listens', async () => {
  const p = await suite.open({ replies: { list_input_devices: { hold: true } }, waitReady: false });
  await p.page.waitForFunction(() => window.__fake.calls.length > 0);
  const listeners = await p.page.evaluate(() => window.__fake.emit('update-available', { version: '0.5.0', body: null }));
  assert.equal(listeners, 0, 'nobody listens yet');
  await p.fake.release('list_input_devices', { value: [{ name: 'Test Microphone' }] });
  assert.equal(await p.shown('update-banner'), true);
  assert.equal(await p.text('update-text'), 'v0.5.0 disponible');
  await p.check();
});

test('without an event interface the update button is not wired', async () => {
  const p = await suite.open({ noEvents: true });
  await p.page.evaluate(() => document.getElementById('update-btn').click());
  await p.settle();
  assert.deepEqual(await p.fake.argsOf('install_update'), []);
  assert.equal(await p.shown('update-banner'), false);
  await p.check();
});

test('virtual microphone present, missing, unknown', async () => {
  let p = await suite.open();
  assert.equal(await p.shown('driver-banner'), false);
  assert.equal(await p.shown('call-mic-hint'), true);
  assert.equal(await p.text('call-mic-hint'), 'Dans Zoom, Teams ou Meet, choisissez « NUVELA Microphone » comme micro.');
  assert.equal(await p.text('onb-call-text'),
    'Activez NUVELA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « NUVELA Microphone » comme micro.');
  assert.equal(await p.hasClass('onb-driver', 'done'), true);
  await p.check();

  p = await suite.open({ replies: { virtual_driver_status: driver(null, false, null, null) } });
  assert.equal(await p.shown('driver-banner'), true);
  assert.equal(await p.text('driver-text'), 'Micro virtuel manquant : réinstallez NUVELA.');
  assert.equal(await p.shown('driver-btn'), false);
  assert.equal(await p.visible('driver-btn'), false);
  assert.equal(await p.shown('call-mic-hint'), false);
  assert.equal(await p.hasClass('onb-driver', 'current'), true);
  assert.equal(await p.text('onb-call-text'), 'Activez NUVELA, puis dans Zoom, Teams ou Meet choisissez son micro.');
  // A failed switch-on re-reads the status: the cable came back meanwhile.
  await p.fake.set('virtual_driver_status', driver('CABLE Input', false, 'NUVELA Microphone', null));
  await p.fake.set('start_engine', { error: 'Micro virtuel non installé. Installez-le depuis NUVELA.' });
  await p.click('enable-btn');
  assert.equal(await p.shown('driver-banner'), false);
  assert.equal(await p.shown('call-mic-hint'), true);
  assert.equal(await p.hasClass('onb-driver', 'done'), true);
  await p.check();

  p = await suite.open({ replies: { virtual_driver_status: { error: 'x' } } });
  assert.deepEqual([await p.shown('driver-banner'), await p.shown('call-mic-hint'), await p.hasClass('onb-driver', 'current')],
    [false, false, true]);
  await p.check();

  // A device name with markup stays text.
  p = await suite.open({ replies: { virtual_driver_status: driver('CABLE Input', false, '<i>Mic</i>', null) } });
  assert.equal(await p.text('call-mic-hint'), 'Dans Zoom, Teams ou Meet, choisissez « <i>Mic</i> » comme micro.');
  assert.equal(await p.page.locator('#call-mic-hint i').count(), 0);
  await p.check();
});

test('driver banner offers: installable, upgrade; the install refusal', async () => {
  let p = await suite.open({ replies: { virtual_driver_status: driver(null, true, null, null) } });
  assert.equal(await p.text('driver-text'), 'Micro virtuel requis pour vos appels.');
  assert.equal(await p.visible('driver-btn'), true);
  await p.fake.clearCalls();
  await p.fake.set('install_virtual_driver', { hold: true });
  await p.click('driver-btn');
  assert.deepEqual([await p.text('driver-btn'), await p.disabled('driver-btn')], ['installation…', true]);
  await p.fake.release('install_virtual_driver', { error: 'Réinstallez NUVELA : son installeur inclut le micro virtuel.' });
  assert.equal(await p.text('error-banner'), 'Réinstallez NUVELA : son installeur inclut le micro virtuel.');
  assert.deepEqual([await p.text('driver-btn'), await p.disabled('driver-btn')], ['installer', false]);
  assert.deepEqual(await p.fake.names(['virtual_driver_status']), ['virtual_driver_status']);
  await p.fake.set('install_virtual_driver', { value: null });
  await p.click('driver-btn');
  assert.equal(await p.text('driver-text'), 'Micro virtuel installé — redémarrage…');
  assert.equal(await p.disabled('driver-btn'), true);
  assert.equal(await p.shown('error-banner'), false);
  await p.check();

  for (const [upgrade, btn, text] of [
    ['update', 'mettre à jour', 'Nouvelle version du micro NUVELA disponible.'],
    ['install', 'installer', 'Installez le micro NUVELA : il fonctionne aussi avec WhatsApp et FaceTime.'],
  ]) {
    p = await suite.open({ replies: { virtual_driver_status: driver('CABLE Input', false, 'NUVELA Microphone', upgrade) } });
    assert.deepEqual([await p.shown('driver-banner'), await p.text('driver-btn'), await p.text('driver-text'), await p.shown('call-mic-hint')],
      [true, btn, text, true]);
    await p.check();
  }
});

test('system microphone: hidden when unsupported; drawn from the status; its button', async () => {
  let p = await suite.open();
  assert.equal(await p.shown('system-mic-row'), false);
  assert.deepEqual([await p.text('system-mic-btn'), await p.attr('system-mic-btn', 'aria-pressed')],
    ['utiliser NUVELA dans toutes les applis', 'false']);
  // On this platform the back end refuses the switch.
  await p.page.evaluate(() => document.getElementById('system-mic-btn').click());
  await p.settle();
  assert.deepEqual(await p.fake.argsOf('system_mic_set'), [{ enabled: true }]);
  assert.equal(await p.text('error-banner'), 'Option disponible sur Mac uniquement.');
  assert.equal(await p.disabled('system-mic-btn'), false);
  // The row follows every switch on or off.
  const reads = (await p.fake.names(['system_mic_status'])).length;
  await p.click('enable-btn');
  await p.click('enable-btn');
  assert.equal((await p.fake.names(['system_mic_status'])).length, reads + 2);
  await p.check();

  const row = async () => [await p.shown('system-mic-row'), await p.text('system-mic-btn'), await p.attr('system-mic-btn', 'aria-pressed'),
    await p.hasClass('system-mic-btn', 'suggested'), await p.text('system-mic-hint')];
  p = await suite.open({ replies: { system_mic_status: { value: { supported: true, enabled: false, active: false } } } });
  assert.deepEqual(await row(), [true, 'utiliser NUVELA dans toutes les applis', 'false', true,
    'Pour WhatsApp, FaceTime et les applis sans choix de micro : NUVELA devient le micro du Mac.']);
  await p.fake.set('system_mic_set', { value: { supported: true, enabled: true, active: false } });
  await p.fake.set('system_mic_status', { value: { supported: true, enabled: true, active: true } });
  await p.click('system-mic-btn');
  assert.deepEqual(await p.fake.argsOf('system_mic_set'), [{ enabled: true }]);
  assert.equal(await p.text('enable-btn'), 'on', 'switching the option on while off switches processing on');
  assert.deepEqual(await row(), [true, 'ne plus utiliser NUVELA dans toutes les applis', 'true', false,
    'NUVELA est le micro de toutes les applis. Le micro du Mac revient quand NUVELA est coupé ou quitté.']);
  await p.fake.set('system_mic_set', { value: { supported: true, enabled: false, active: false } });
  await p.fake.set('system_mic_status', { value: { supported: true, enabled: false, active: false } });
  await p.click('system-mic-btn');
  assert.deepEqual((await p.fake.argsOf('system_mic_set')).at(-1), { enabled: false });
  assert.equal(await p.text('enable-btn'), 'on', 'switching the option off leaves processing alone');
  await p.fake.set('system_mic_status', { value: { supported: true, enabled: true, active: false } });
  await p.click('enable-btn');
  assert.equal(await p.text('system-mic-hint'), 'NUVELA deviendra le micro de toutes les applis dès qu’il sera activé.');
  await p.check();
});
