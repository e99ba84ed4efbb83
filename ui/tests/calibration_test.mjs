// The calibration overlay and its reading prompts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const CIRC = 2 * Math.PI * 54;
const RECS = {
  'Rapport signal/bruit faible. Essayez un micro externe ou reduisez le bruit ambiant.': true,
  'Saturation detectee. Reduisez le gain du microphone.': false,
  'Marge dynamique tres faible. Baissez le gain pour eviter la distorsion.': true,
  'Bruit de fond eleve. Deplacez-vous dans un endroit plus calme ou utilisez un micro directionnel.': false,
  'Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.': true,
  'Microphone trop eloigne. Rapprochez-vous a moins de 30 cm.': true,
  'Niveau vocal tres faible. Parlez plus fort ou rapprochez-vous du micro.': true,
  'Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.': false,
  'Volume tres irregulier. Maintenez une distance et un volume constants.': false,
  'Voix non detectee. Assurez-vous de parler pendant la calibration.': false,
  'Configuration optimale. Aucun probleme detecte.': false,
  '<i>texte</i> essayez envisagez': true,
};

function report(score, recommendations) {
  return { device_name: 'Test Microphone', date: '1797500000', score, hardware_score: 81, environment_score: 62,
    speech_score: 90, recommendations, pipeline_config: {}, signal: {}, environment: {}, speech: {} };
}

const dashOffset = (p) => p.page.evaluate(() => parseFloat(document.getElementById('cal-score-ring').style.strokeDashoffset));
const visibleState = (p) => p.page.evaluate(() => (document.getElementById('calibration-overlay').classList.contains('hidden')
  ? 'hidden' : ['cal-recording', 'cal-analyzing', 'cal-results'].filter((id) => !document.getElementById(id).classList.contains('hidden')).join()));

test('a full calibration: recording, analysing, results drawn, apply', async () => {
  const p = await suite.open();
  assert.equal(await p.hasClass('calibrate-btn', 'suggested'), true);
  assert.equal(await p.text('cal-hint'),
    'À faire une fois (15 s) : NUVELA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.');
  await p.page.evaluate(() => document.getElementById('cal-apply').click()); // no report yet: nothing happens
  assert.equal(await p.disabled('cal-apply'), false);
  assert.equal(await p.shown('cal-applied-msg'), false);
  await p.page.selectOption('#mic-select', 'USB Headset');
  await p.click('calibrate-btn');
  assert.equal(await visibleState(p), 'cal-recording');
  assert.deepEqual(await p.fake.argsOf('start_calibration'), [{ deviceName: 'USB Headset' }]);
  assert.equal(await p.text('cal-timer'), '15');
  const prompt = await p.text('cal-prompt');
  assert.ok(prompt.length > 60 && !/[{}]/.test(prompt), prompt);

  const width = () => p.page.evaluate(() => parseFloat(document.getElementById('cal-progress-bar').style.width));
  for (const [elapsed, timer, w] of [[0.5, '15', 100 / 30], [14.2, '1', 94.667], [15, '0', 100]]) {
    await p.fake.emit('calibration-progress', { type: 'recording', elapsed, total: 15 });
    assert.equal(await p.text('cal-timer'), timer);
    assert.ok(Math.abs((await width()) - w) < 0.01);
    assert.equal(await visibleState(p), 'cal-recording');
  }
  await p.fake.emit('calibration-progress', { type: 'analyzing' });
  assert.equal(await visibleState(p), 'cal-analyzing');

  const recs = Object.keys(RECS);
  await p.fake.emit('voicelock-enrolled');
  await p.fake.emit('calibration-progress', { type: 'done', report: report(50, recs) });
  assert.equal(await visibleState(p), 'cal-results');
  assert.equal(await p.text('cal-score-value'), '50');
  assert.equal(await p.text('cal-score-mini'), '50');
  assert.deepEqual([await p.text('cal-hw'), await p.text('cal-env'), await p.text('cal-sp')], ['81', '62', '90']);
  assert.ok(Number.isNaN(await dashOffset(p)), 'the ring moves 50 ms later');
  await p.tick(50);
  assert.ok(Math.abs((await dashOffset(p)) - CIRC / 2) < 0.001);
  const blocks = await p.page.evaluate(() => Array.from(document.querySelectorAll('#cal-recommendations > div'))
    .map((d) => [d.textContent, d.className, d.children.length]));
  assert.deepEqual(blocks, recs.map((t) => [t, RECS[t] ? 'cal-rec warning' : 'cal-rec', 0]));
  assert.equal(await p.text('cal-hint'), 'Micro réglé (qualité 50/100). À refaire si vous changez de micro ou de pièce.');
  assert.equal(await p.hasClass('calibrate-btn', 'suggested'), false);

  await p.click('cal-apply');
  assert.equal(await p.text('cal-apply'), 'Application…');
  assert.equal(await p.disabled('cal-apply'), true);
  assert.equal(await p.shown('cal-applied-msg'), true);
  await p.tick(500);
  assert.equal(await p.text('cal-apply'), 'Optimisations appliquées ✓');
  const sent = await p.fake.names();
  assert.deepEqual(sent.filter((n) => /calib/.test(n)), ['get_last_calibration', 'start_calibration'], 'apply sends nothing');

  // A second run: the list is replaced, the ring moves on from the previous score.
  await p.click('cal-redo');
  assert.equal(await visibleState(p), 'cal-recording');
  assert.equal(await p.disabled('cal-apply'), false);
  assert.equal(await p.text('cal-apply'), 'appliquer les optimisations');
  assert.equal(await p.text('cal-timer'), '15');
  assert.equal(await width(), 0);
  assert.notEqual(await p.text('cal-prompt'), '');
  await p.fake.emit('calibration-progress', { type: 'done', report: report(100, ['Configuration optimale. Aucun probleme detecte.']) });
  assert.equal(await p.shown('cal-applied-msg'), false);
  assert.ok(Math.abs((await dashOffset(p)) - CIRC / 2) < 0.001);
  await p.tick(50);
  assert.equal(await dashOffset(p), 0);
  assert.equal(await p.page.locator('#cal-recommendations > div').count(), 1);
  await p.fake.emit('calibration-progress', { type: 'done', report: report(0, ['x']) });
  await p.tick(50);
  assert.ok(Math.abs((await dashOffset(p)) - CIRC) < 0.001);
  assert.equal(await p.text('cal-hint'), 'Micro réglé (qualité 0/100). À refaire si vous changez de micro ou de pièce.');
  assert.equal(await p.hasClass('calibrate-btn', 'suggested'), false, 'a score of 0 is still a calibration');
  await p.click('cal-done');
  assert.equal(await visibleState(p), 'hidden');
  await p.check();
});

test('an error run, a cancelled run, a refused start', async () => {
  const p = await suite.open({ replies: { get_last_calibration: { value: report(73, ['x']) } } });
  assert.equal(await p.text('cal-score-mini'), '73');
  assert.equal(await p.text('cal-hint'), 'Micro réglé (qualité 73/100). À refaire si vous changez de micro ou de pièce.');

  await p.click('calibrate-btn');
  await p.fake.emit('calibration-progress', { type: 'recording', elapsed: 3, total: 15 });
  await p.fake.emit('calibration-progress', { type: 'error',
    message: 'Not enough speech detected (0.6s). Please speak clearly during calibration.' });
  assert.equal(await visibleState(p), 'hidden');
  assert.equal(await p.text('error-banner'), 'Not enough speech detected (0.6s). Please speak clearly during calibration.');
  assert.equal(await p.text('cal-score-mini'), '73', 'an error leaves the stored result');

  await p.click('calibrate-btn');
  await p.click('cal-cancel');
  assert.equal(await visibleState(p), 'hidden');
  assert.deepEqual(await p.fake.names(['cancel_calibration']), ['cancel_calibration']);
  await p.fake.emit('calibration-progress', { type: 'cancelled' });
  await p.fake.emit('calibration-progress', { type: 'something-new' });
  assert.equal(await visibleState(p), 'hidden');
  // A recording event while hidden moves the bar out of sight; the error banner appears even then.
  await p.fake.emit('calibration-progress', { type: 'recording', elapsed: 6, total: 15 });
  assert.equal(await visibleState(p), 'hidden');
  assert.equal(await p.text('cal-timer'), '9');
  await p.fake.emit('calibration-progress', { type: 'error', message: 'Failed to start calibration recording' });
  assert.equal(await p.text('error-banner'), 'Failed to start calibration recording');

  await p.fake.set('start_calibration', { error: 'no app data folder' });
  await p.click('calibrate-btn');
  assert.equal(await visibleState(p), 'hidden');
  assert.equal(await p.text('error-banner'), 'no app data folder');
  assert.equal(await p.hasClass('calibrate-btn', 'suggested'), false);
  await p.check();
});

test('with an empty microphone list the calibration records from the default input', async () => {
  const p = await suite.open({ replies: { list_input_devices: { value: [] }, get_last_calibration: { error: 'x' } } });
  assert.equal(await p.hasClass('calibrate-btn', 'suggested'), true);
  assert.equal(await p.text('cal-score-mini'), '--');
  await p.click('calibrate-btn');
  assert.deepEqual(await p.fake.argsOf('start_calibration'), [{ deviceName: '' }]);
  await p.check();
});

test('without an event interface a started calibration stays in recording until cancelled', async () => {
  const p = await suite.open({ noEvents: true });
  await p.click('calibrate-btn');
  assert.equal(await visibleState(p), 'cal-recording');
  await p.click('cal-cancel');
  assert.equal(await visibleState(p), 'hidden');
  await p.check();
});

test('reading prompts over many seeds: four sentences, no slot left, every value in range', async () => {
  const p = await suite.open();
  const result = await p.page.evaluate(() => {
    const g = PROMPT_GEN;
    const esc = (t) => t.replace(/[.*+?^$()|[\]\\]/g, '\\$&');
    const oneOf = (list) => '(?:' + list.map(esc).join('|') + ')';
    const ranges = { pct: [8, 35], nb: [3, 12], sat: [82, 97], delta: [2, 8], budget: [120, 850], jours: [3, 14], jours2: [18, 45] };
    const words = {
      projet: g.projets, trimestre: g.trimestres, domaine: g.domaines, phase: g.phases, mois: g.mois,
      client: g.clients, equipe: g.equipes, jour: g.jours_semaine, module: g.modules, qualite: g.qualites,
    };
    // Each template becomes an anchored pattern whose numeric slots are captured by name.
    const compile = (t) => new RegExp('^' + esc(t).replace(/\{(\w+)\}/g,
      (m, name) => (ranges[name] ? `(?<${name}>\\d+)` : oneOf(words[name]))) + '$');
    const lists = [g.greetings, g.contexts, g.details, g.closings].map((l) => l.map(compile));

    let seed = 1;
    const original = Math.random;
    const lehmer = () => { seed = (seed * 16807) % 2147483647; return (seed - 1) / 2147483646; };
    const failures = [];
    const seen = { min: {}, max: {} };
    try {
      for (let s = 1; s <= 3000; s++) {
        seed = s * 7919;
        Math.random = s === 1 ? () => 0 : s === 2 ? () => 0.9999999 : lehmer;
        const text = getRandomPrompt();
        // Four sentences, each ending with a full stop, joined by single spaces.
        const sentences = text.split(/(?<=\.) /);
        if (sentences.length !== 4 || /[{}]/.test(text)) { failures.push(text); continue; }
        sentences.forEach((sentence, i) => {
          const m = lists[i].map((re) => re.exec(sentence)).find(Boolean);
          if (!m) { failures.push(sentence); return; }
          for (const [name, v] of Object.entries(m.groups || {})) {
            if (v === undefined) continue;
            const n = Number(v);
            const [lo, hi] = ranges[name];
            if (n < lo || n > hi) failures.push(name + '=' + n);
            seen.min[name] = Math.min(seen.min[name] ?? n, n);
            seen.max[name] = Math.max(seen.max[name] ?? n, n);
          }
        });
      }
    } finally {
      Math.random = original;
    }
    return { failures: failures.slice(0, 5), seen, sizes: Object.fromEntries(Object.entries(g).map(([k, v]) => [k, v.length])) };
  });
  assert.deepEqual(result.failures, []);
  assert.deepEqual(result.sizes, { greetings: 6, contexts: 8, details: 7, closings: 6, projets: 8, trimestres: 4, domaines: 5,
    phases: 4, mois: 8, clients: 8, equipes: 4, jours_semaine: 5, modules: 6, qualites: 4 });
  // Both ends of every range come out (r = 0 and r close to 1 are among the seeds).
  assert.deepEqual(result.seen, {
    min: { pct: 8, nb: 3, sat: 82, delta: 2, budget: 120, jours: 3, jours2: 18 },
    max: { pct: 35, nb: 12, sat: 97, delta: 8, budget: 850, jours: 14, jours2: 45 },
  });
  await p.check();
});
