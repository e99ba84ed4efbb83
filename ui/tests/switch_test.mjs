// The processing switch, strength, meters and figures, the tray and recovery events, the error banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const ON_TEXT = 'Actif : vos interlocuteurs n’entendent que vous, sans le bruit.';
const OFF_TEXT = 'NUVELA est coupé. Activez-le avant votre appel.';
const SEQUENCE = ['select_input_device', 'start_engine', 'set_strength', 'stop_engine', 'tray_set_state'];

test('switching on and off: the three calls in order, the tray following, the page state', async () => {
  const p = await suite.open();
  await p.fake.clearCalls();
  await p.fake.set('start_engine', { hold: true });
  await p.click('enable-btn');
  assert.equal(await p.text('enable-btn'), '…');
  await p.click('enable-btn'); // a second click during the switch-on
  await p.fake.emit('tray-toggle'); // and the tray's item
  assert.equal(await p.fake.heldCount('start_engine'), 1);
  await p.fake.release('start_engine');
  assert.deepEqual(await p.fake.names(SEQUENCE), ['select_input_device', 'start_engine', 'set_strength', 'tray_set_state']);
  assert.deepEqual(await p.fake.argsOf('select_input_device'), [{ name: 'Test Microphone' }]);
  assert.deepEqual(await p.fake.argsOf('set_strength'), [{ strength: 'auto' }]);
  assert.deepEqual(await p.fake.argsOf('tray_set_state'), [{ on: true }]);
  assert.equal(await p.text('enable-btn'), 'on');
  assert.equal(await p.hasClass('enable-btn', 'active'), true);
  assert.equal(await p.attr('enable-btn', 'aria-pressed'), 'true');
  assert.equal(await p.text('status-line'), ON_TEXT);
  assert.equal(await p.hasClass('status-line', 'on'), true);

  await p.fake.clearCalls();
  await p.fake.emit('tray-toggle');
  assert.deepEqual(await p.fake.names(SEQUENCE), ['stop_engine', 'tray_set_state']);
  assert.deepEqual(await p.fake.argsOf('tray_set_state'), [{ on: false }]);
  assert.equal(await p.text('enable-btn'), 'off');
  assert.equal(await p.attr('enable-btn', 'aria-pressed'), 'false');
  assert.equal(await p.text('status-line'), OFF_TEXT);
  assert.equal(await p.hasClass('status-line', 'on'), false);
  assert.equal(await p.fake.windowShows(), 0, 'the tray item does not show the window');
  await p.check();
});

test('a failed switch-on: engine stopped, page off, banner, driver re-read, window shown', async () => {
  for (const failing of ['select_input_device', 'start_engine', 'set_strength']) {
    const p = await suite.open({ replies: { [failing]: { error: 'Micro virtuel non installé. Installez-le depuis NUVELA.' } } });
    await p.fake.clearCalls();
    await p.click('enable-btn');
    const names = await p.fake.names();
    const upTo = SEQUENCE.slice(0, SEQUENCE.indexOf(failing) + 1);
    assert.deepEqual(names.filter((n) => SEQUENCE.includes(n)), [...upTo, 'stop_engine', 'tray_set_state'], failing);
    assert.ok(names.includes('virtual_driver_status'));
    assert.equal(await p.text('enable-btn'), 'off');
    assert.equal(await p.text('error-banner'), 'Micro virtuel non installé. Installez-le depuis NUVELA.');
    assert.equal(await p.shown('error-banner'), true);
    assert.equal(await p.fake.windowShows(), 1);
    await p.check();
  }
  // A failing clean-up changes nothing; a failing switch-off still ends off, with no second stop.
  const p = await suite.open({ replies: { start_engine: { error: 'boom' }, stop_engine: { error: 'stop failed' } } });
  await p.click('enable-btn');
  assert.equal(await p.text('error-banner'), 'boom');
  assert.equal(await p.text('enable-btn'), 'off');
  await p.fake.set('start_engine', { value: null });
  await p.click('enable-btn');
  assert.equal(await p.text('enable-btn'), 'on');
  assert.equal(await p.shown('error-banner'), false, 'a successful switch-on hides the banner');
  await p.fake.clearCalls();
  await p.click('enable-btn');
  assert.deepEqual(await p.fake.names(['stop_engine']), ['stop_engine']);
  assert.equal(await p.text('enable-btn'), 'off');
  assert.equal(await p.text('error-banner'), 'stop failed');
  await p.check();
});

test('strength and microphone: saved always, sent only while on, refusals in the banner', async () => {
  const p = await suite.open();
  await p.click('.strength-btn[data-strength="medium"]');
  assert.equal(await p.text('strength-hint'), 'Moyenne : bon compromis dans un lieu animé (café, maison).');
  assert.deepEqual(await p.fake.argsOf('set_strength'), []);
  await p.page.selectOption('#mic-select', 'USB Headset');
  await p.settle();
  assert.deepEqual(await p.fake.argsOf('select_input_device'), []);
  assert.deepEqual(await p.settings(), { strength: 'medium', mic: 'USB Headset' });

  await p.click('enable-btn');
  assert.deepEqual(await p.fake.argsOf('select_input_device'), [{ name: 'USB Headset' }]);
  assert.deepEqual(await p.fake.argsOf('set_strength'), [{ strength: 'medium' }]);
  await p.fake.set('set_strength', { error: 'Invalid strength' });
  await p.click('.strength-btn[data-strength="low"]');
  assert.deepEqual((await p.fake.argsOf('set_strength')).at(-1), { strength: 'low' });
  assert.equal(await p.text('error-banner'), 'Invalid strength');
  assert.equal(await p.page.getAttribute('.strength-btn.active', 'data-strength'), 'low', 'the selection stays');
  assert.equal((await p.settings()).strength, 'low');
  await p.fake.set('select_input_device', { error: "Input device 'Test Microphone' not found" });
  await p.page.selectOption('#mic-select', 'Test Microphone');
  await p.settle();
  assert.equal(await p.text('error-banner'), "Input device 'Test Microphone' not found");
  assert.equal(await p.text('enable-btn'), 'on', 'the switch stays on');
  await p.check();
});

test('meters and figures from get_metrics, polled every 100 ms only while on', async () => {
  const p = await suite.open();
  await p.tick(1000);
  assert.deepEqual(await p.fake.names(['get_metrics']), [], 'no polling while off');
  await p.click('enable-btn');
  await p.tick(300);
  assert.equal((await p.fake.names(['get_metrics'])).length, 3);

  const cases = [
    // rms → level text, bar width (%)
    [0, '--', 0], [1e-11, '--', 0], [0.0005, '--', 0], [null, '--', 0], [-0.5, '--', 0],
    [0.001, '--', 0], // exactly -60 dB
    [0.00113, '-59 dB', 1.77], [10 ** (-30 / 20), '-30 dB', 50], [1.0, '0 dB', 100], [1.5, '4 dB', 100],
  ];
  for (const [rms, text, width] of cases) {
    await p.fake.set('get_metrics', { value: { input_level_rms: rms, output_level_rms: rms, latency_us: 1234, cpu_percent: 3.14159 } });
    await p.tick(100);
    assert.equal(await p.text('input-db'), text, `rms ${rms}`);
    assert.equal(await p.text('output-db'), text, `rms ${rms}`);
    const w = parseFloat(await p.style('input-meter', 'width'));
    assert.ok(Math.abs(w - width) < 0.01, `rms ${rms}: width ${w}`);
    assert.equal(await p.style('output-meter', 'width'), await p.style('input-meter', 'width'));
  }
  assert.equal(await p.text('latency'), '1.2 ms');
  assert.equal(await p.text('cpu'), '3.1%');
  // A level of exactly -59 dB is still "--".
  assert.equal(await p.page.evaluate(() => rmsToDb(10 ** (-59 / 20)) > -59), false);

  // Figures that are not numbers (null in the reply) show "--" instead of breaking the poll.
  await p.fake.set('get_metrics', { value: { input_level_rms: 0.1, output_level_rms: 0.05, latency_us: null, cpu_percent: null } });
  await p.tick(100);
  assert.deepEqual([await p.text('input-db'), await p.text('output-db'), await p.text('latency'), await p.text('cpu')],
    ['-20 dB', '-26 dB', '--', '--']);
  // A failed poll leaves the display as it was.
  await p.fake.set('get_metrics', { error: 'engine gone' });
  await p.tick(100);
  assert.equal(await p.text('input-db'), '-20 dB');
  // Off empties everything.
  await p.click('enable-btn');
  assert.deepEqual([await p.text('input-db'), await p.text('output-db'), await p.text('latency'), await p.text('cpu'),
    await p.style('input-meter', 'width'), await p.style('output-meter', 'width')], ['--', '--', '--', '--', '0%', '0%']);
  await p.check();
});

test('recovery events: warning line, back to on, the final text shows the window', async () => {
  const p = await suite.open();
  await p.click('enable-btn');
  await p.fake.emit('engine-recovering', { message: 'Micro débranché ou indisponible.', attempt: 1 });
  assert.equal(await p.text('status-line'), 'Micro débranché ou indisponible. Reconnexion automatique…');
  assert.equal(await p.hasClass('status-line', 'warn'), true);
  assert.equal(await p.hasClass('status-line', 'on'), false);
  assert.equal(await p.text('enable-btn'), 'on');
  assert.equal(await p.fake.windowShows(), 0);
  const polls = (await p.fake.names(['get_metrics'])).length;
  await p.tick(200);
  assert.equal((await p.fake.names(['get_metrics'])).length, polls + 2, 'polling goes on');

  await p.fake.emit('engine-recovery-failed', { message: 'Micro débranché ou indisponible.', attempt: 3 });
  assert.equal(await p.text('status-line'),
    'Micro débranché ou indisponible. Rebranchez votre micro ou choisissez-en un autre : NUVELA réessaie tout seul.');
  assert.equal(await p.hasClass('status-line', 'warn'), true);
  assert.equal(await p.fake.windowShows(), 1);

  await p.fake.emit('engine-recovered');
  assert.equal(await p.text('status-line'), ON_TEXT);
  assert.equal(await p.hasClass('status-line', 'warn'), false);
  assert.equal(await p.hasClass('status-line', 'on'), true);
  // A message that is markup stays text.
  await p.fake.emit('engine-recovering', { message: '<img src=x>', attempt: 1 });
  assert.equal(await p.page.locator('#status-line img').count(), 0);
  await p.check();
});

test('error banner: the latest error, hidden 8 s after it', async () => {
  const p = await suite.open({ replies: { start_engine: { error: 'first' } } });
  await p.click('enable-btn');
  assert.equal(await p.text('error-banner'), 'first');
  await p.tick(5000);
  await p.fake.set('start_engine', { error: 'second' });
  await p.click('enable-btn');
  assert.equal(await p.text('error-banner'), 'second');
  await p.tick(7900);
  assert.equal(await p.shown('error-banner'), true, 'the first error\'s timer does not hide the second');
  await p.tick(200);
  assert.equal(await p.shown('error-banner'), false);
  // Markup in an error text stays text.
  await p.fake.set('start_engine', { error: '<b>bold</b>' });
  await p.click('enable-btn');
  assert.equal(await p.text('error-banner'), '<b>bold</b>');
  assert.equal(await p.page.locator('#error-banner b').count(), 0);
  await p.check();
});

test('without an event interface the page still switches, and the tray events do nothing', async () => {
  const p = await suite.open({ noEvents: true });
  await p.click('enable-btn');
  assert.equal(await p.text('enable-btn'), 'on');
  assert.equal(await p.fake.listenerCount('tray-toggle'), 0);
  await p.check();
});
