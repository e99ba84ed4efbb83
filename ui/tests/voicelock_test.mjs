// The Voice Lock row, the test recording with its two playbacks, and the receive switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const status = (model_present, enrolled, enabled) => ({ value: { model_present, enrolled, enabled, similarity: 0.5 } });
const row = async (p) => [await p.text('vl-hint'), await p.text('vl-toggle'), await p.disabled('vl-toggle'),
  await p.hasClass('vl-toggle', 'active')];

const NO_MODEL = ['Atténue les autres voix autour de vous (collègues, télé…). Téléchargement unique de 26 Mo.', 'installer', false, false];
const NOT_ENROLLED = ['Installé. Lancez « régler mon micro » pour que NUVELA apprenne votre voix.', 'off', true, false];
const READY = ['Prêt. Activez-le si d’autres personnes parlent autour de vous.', 'off', false, false];
const ON = ['Actif : seule votre voix passe, les autres voix sont atténuées.', 'on', false, true];
const DOWNLOADING = ['Téléchargement (26 Mo)…', '…', true, false];

test('Voice Lock: model missing, download, enrolment by calibration, switching on and off', async () => {
  const p = await suite.open();
  assert.deepEqual(await row(p), NO_MODEL);
  await p.fake.set('voicelock_download_model', { hold: true });
  await p.click('vl-toggle');
  assert.deepEqual(await row(p), DOWNLOADING);
  // Status reads during the download leave the row alone.
  await p.fake.set('voicelock_status', status(true, false, false));
  await p.fake.emit('voicelock-enrolled');
  await p.tick(600000); // account refresh, which re-reads the row
  assert.deepEqual(await row(p), DOWNLOADING);
  await p.fake.release('voicelock_download_model');
  assert.deepEqual(await row(p), NOT_ENROLLED);
  assert.equal(await p.page.evaluate(() => document.getElementById('vl-toggle').dataset.mode), 'noop');

  await p.fake.set('voicelock_status', status(true, true, false));
  await p.fake.emit('voicelock-enrolled');
  assert.deepEqual(await row(p), READY);
  assert.equal(await p.attr('vl-toggle', 'aria-pressed'), 'false');

  await p.fake.set('voicelock_status', status(true, true, true));
  await p.click('vl-toggle');
  assert.deepEqual(await row(p), ON);
  assert.equal(await p.attr('vl-toggle', 'aria-pressed'), 'true');
  await p.fake.set('voicelock_status', status(true, true, false));
  await p.click('vl-toggle');
  assert.deepEqual(await row(p), READY);
  assert.deepEqual(await p.fake.argsOf('voicelock_set_enabled'), [{ enabled: true }, { enabled: false }]);
  await p.check();
});

test('Voice Lock: failed downloads, refusals and an unreadable status', async () => {
  const p = await suite.open({ replies: { voicelock_download_model: { error: 'Téléchargement impossible : connection refused' } } });
  await p.click('vl-toggle');
  assert.equal(await p.text('error-banner'), 'Téléchargement impossible : connection refused');
  assert.deepEqual(await row(p), NO_MODEL);
  await p.fake.set('voicelock_download_model', { error: 'Modèle corrompu (empreinte SHA-256 invalide).' });
  await p.click('vl-toggle');
  assert.equal(await p.text('error-banner'), 'Modèle corrompu (empreinte SHA-256 invalide).');
  assert.deepEqual(await row(p), NO_MODEL);

  // The row shows ready, but the back end refuses: banner, row redrawn from the back end.
  await p.fake.set('voicelock_status', status(true, true, false));
  await p.fake.emit('voicelock-enrolled');
  for (const refusal of ['Voix non enrôlée — lancez une calibration.', 'Modèle vocal non installé.']) {
    await p.fake.set('voicelock_set_enabled', { error: refusal });
    await p.click('vl-toggle');
    assert.equal(await p.text('error-banner'), refusal);
    assert.deepEqual(await row(p), READY);
  }

  await p.fake.set('voicelock_status', { error: 'engine busy' });
  await p.fake.emit('voicelock-enrolled');
  assert.deepEqual(await row(p), ['Voice lock indisponible pour le moment.', 'off', true, false]);
  await p.check();
});

test('test recording: record, both playbacks, failures', async () => {
  const p = await suite.open();
  assert.equal(await p.shown('test-playback'), false);
  await p.click('.strength-btn[data-strength="high"]');
  await p.fake.set('test_record', { hold: true });
  await p.click('test-record');
  const dotFill = () => p.page.evaluate(() => { const c = document.querySelectorAll('#test-record svg circle'); return c[c.length - 1].style.fill; });
  assert.equal(await p.hasClass('test-record', 'recording'), true);
  assert.equal(await dotFill(), 'var(--red)');
  assert.equal(await p.text('test-status'), 'Parlez normalement — enregistrement de 10 secondes…');
  assert.equal(await p.shown('test-playback'), true);
  assert.deepEqual([await p.disabled('test-play-original'), await p.disabled('test-play-cleaned')], [true, true]);
  await p.click('test-record'); // ignored while recording
  assert.equal(await p.fake.heldCount('test_record'), 1);
  assert.deepEqual(await p.fake.argsOf('test_record'), [{ deviceName: 'Test Microphone', durationSecs: 10, strength: 'high' }]);
  await p.fake.release('test_record', { value: { duration_secs: 10, samples: 480000 } });
  assert.equal(await p.text('test-status'), 'Enregistrement terminé (10.0 s). Comparez l’original et le nettoyé.');
  assert.equal(await p.hasClass('test-record', 'recording'), false);
  assert.equal(await dotFill(), '');
  assert.deepEqual([await p.disabled('test-play-original'), await p.disabled('test-play-cleaned')], [false, false]);

  // "nettoyé" while "original" plays goes out at once; each button guards only itself.
  await p.fake.set('test_play_original', { hold: true });
  await p.fake.set('test_play_cleaned', { hold: true });
  await p.click('test-play-original');
  assert.equal(await p.text('test-status'), 'Lecture de l’original…');
  assert.equal(await p.hasClass('test-play-original', 'playing'), true);
  await p.click('test-play-original');
  assert.equal(await p.fake.heldCount('test_play_original'), 1);
  await p.click('test-play-cleaned');
  assert.equal(await p.text('test-status'), 'Lecture du signal nettoyé…');
  await p.fake.release('test_play_original');
  assert.equal(await p.text('test-status'), 'Terminé.');
  assert.equal(await p.hasClass('test-play-original', 'playing'), false);
  await p.fake.release('test_play_cleaned', { error: 'Sortie audio indisponible pendant la lecture.' });
  assert.equal(await p.text('test-status'), 'Erreur : Sortie audio indisponible pendant la lecture.');
  assert.equal(await p.hasClass('test-play-cleaned', 'playing'), false);

  // A failed recording after a good one: the play buttons stay disabled.
  await p.fake.set('test_record', { error: "Input device 'Test Microphone' not found" });
  await p.click('test-record');
  assert.equal(await p.text('test-status'), "Échec : Input device 'Test Microphone' not found");
  assert.deepEqual([await p.disabled('test-play-original'), await p.disabled('test-play-cleaned')], [true, true]);
  assert.equal(await p.hasClass('test-record', 'recording'), false);
  await p.check();
});

test('test recording with no microphone listed sends the empty name', async () => {
  const p = await suite.open({ replies: { list_input_devices: { value: [] }, test_record: { value: { duration_secs: 9.96, samples: 478080 } } } });
  await p.click('test-record');
  assert.deepEqual(await p.fake.argsOf('test_record'), [{ deviceName: '', durationSecs: 10, strength: 'auto' }]);
  assert.equal(await p.text('test-status'), 'Enregistrement terminé (10.0 s). Comparez l’original et le nettoyé.');
  await p.check();
});

test('receive switch: on, off, refusals; no cable disables it', async () => {
  let p = await suite.open({ replies: { list_virtual_input_devices: { value: [{ name: 'CABLE-B Output' }, { name: 'CABLE Output' }] } } });
  await p.click('.advanced-section > summary');
  assert.equal(await p.value('rx-device-select'), 'CABLE-B Output');
  await p.click('rx-toggle');
  assert.deepEqual(await p.fake.argsOf('start_receive'), [{ inputDevice: 'CABLE-B Output' }]);
  assert.deepEqual([await p.text('rx-toggle'), await p.hasClass('rx-toggle', 'active'), await p.text('rx-hint')],
    ['on', true, 'Nettoyage du son reçu en cours']);
  await p.fake.set('stop_receive', { error: 'engine lock poisoned' });
  await p.click('rx-toggle');
  assert.deepEqual([await p.text('rx-toggle'), await p.text('rx-hint')], ['on', 'Erreur : engine lock poisoned']);
  await p.fake.set('stop_receive', { value: null });
  await p.click('rx-toggle');
  assert.deepEqual([await p.text('rx-toggle'), await p.hasClass('rx-toggle', 'active'), await p.text('rx-hint')],
    ['off', false, 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici']);
  await p.fake.set('start_receive', { error: 'No real output device found for receive pipeline' });
  await p.click('rx-toggle');
  assert.deepEqual([await p.text('rx-toggle'), await p.text('rx-hint')], ['off', 'Erreur : No real output device found for receive pipeline']);
  await p.check();

  p = await suite.open({ replies: { list_virtual_input_devices: { value: [] } } });
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#rx-device-select option')).map((o) => [o.value, o.textContent])),
    [['', 'aucun câble virtuel']]);
  assert.equal(await p.disabled('rx-toggle'), true);
  assert.equal(await p.text('rx-hint'), 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici');
  await p.check();

  // An unreadable list: no device, the switch stays enabled and sends nothing.
  p = await suite.open({ replies: { list_virtual_input_devices: { error: 'Failed to enumerate input devices' } } });
  await p.click('.advanced-section > summary');
  assert.equal(await p.disabled('rx-toggle'), false);
  await p.click('rx-toggle');
  assert.deepEqual(await p.fake.argsOf('start_receive'), []);
  await p.check();
});
