// The account panel, invitations with their copy buttons, and the About screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const IN = (email) => ({ value: { logged_in: true, email } });
const OUT = { value: { logged_in: false, email: null } };
const panel = async (p) => [await p.shown('account-form'), await p.shown('account-info'), await p.shown('invite-panel')];

test('login: trimmed e-mail, exact password, Enter only in the password field, failures kept', async () => {
  const p = await suite.open({ replies: { account_status: { hold: true } } });
  assert.deepEqual(await panel(p), [false, false, false], 'nothing shown before the first status');
  await p.fake.release('account_status', OUT);
  assert.deepEqual(await panel(p), [true, false, false]);

  await p.page.fill('#account-email', '  ana@example.fr ');
  await p.page.fill('#account-password', ' secret pw ');
  await p.page.fill('#account-ref', 'ABC123');
  await p.page.press('#account-email', 'Enter');
  await p.page.press('#account-ref', 'Enter');
  await p.settle();
  assert.deepEqual(await p.fake.argsOf('account_login'), [], 'Enter in the e-mail or referral field does nothing');

  await p.fake.set('account_login', { error: 'Identifiants invalides' });
  await p.page.press('#account-password', 'Enter');
  await p.settle();
  assert.deepEqual(await p.fake.argsOf('account_login'), [{ email: 'ana@example.fr', password: ' secret pw ' }]);
  assert.equal(await p.text('account-error'), 'Identifiants invalides');
  assert.equal(await p.shown('account-error'), true);
  assert.deepEqual([await p.value('account-email'), await p.value('account-password'), await p.value('account-ref')],
    ['ana@example.fr', ' secret pw ', 'ABC123']);

  await p.fake.set('account_login', { hold: true });
  await p.click('account-login-btn');
  assert.equal(await p.shown('account-error'), false, 'the next attempt hides the error first');
  await p.fake.release('account_login', IN('ana@example.fr'));
  assert.deepEqual(await panel(p), [false, true, false]);
  assert.equal(await p.text('account-line'), 'ana@example.fr');
  assert.deepEqual([await p.value('account-email'), await p.value('account-password'), await p.value('account-ref')],
    ['ana@example.fr', '', 'ABC123']);
  assert.ok((await p.fake.names(['voicelock_status'])).length >= 3, 'each status re-reads the Voice Lock row');
  await p.check();
});

test('registration: the referral code trimmed, or null when blank; the service\'s text on failure', async () => {
  const p = await suite.open();
  await p.page.fill('#account-email', 'bo@example.fr');
  await p.page.fill('#account-password', 'longenough');
  await p.page.fill('#account-ref', '   ');
  await p.fake.set('account_register', { error: 'Cet e-mail est déjà utilisé' });
  await p.click('account-register-btn');
  assert.equal(await p.text('account-error'), 'Cet e-mail est déjà utilisé');
  await p.page.fill('#account-ref', ' NUV-42 ');
  await p.fake.set('account_register', IN('<b>bo</b>@example.fr'));
  await p.click('account-register-btn');
  assert.deepEqual(await p.fake.argsOf('account_register'), [
    { email: 'bo@example.fr', password: 'longenough', referral: null },
    { email: 'bo@example.fr', password: 'longenough', referral: 'NUV-42' },
  ]);
  assert.deepEqual(await panel(p), [false, true, false]);
  assert.equal(await p.text('account-line'), '<b>bo</b>@example.fr');
  assert.equal(await p.page.locator('#account-line b').count(), 0);
  assert.equal(await p.shown('account-error'), false);
  await p.check();
});

test('logout while on: stop_engine first, the page off, then the form; a refused logout keeps the panel', async () => {
  const p = await suite.open({ replies: { account_status: IN('ana@example.fr') } });
  await p.click('enable-btn');
  await p.fake.clearCalls();
  await p.fake.set('account_logout', { hold: true });
  await p.click('account-logout-btn');
  assert.equal(await p.text('enable-btn'), 'off', 'off before the panel changes');
  assert.deepEqual(await panel(p), [false, true, false]);
  await p.fake.release('account_logout', OUT);
  const names = await p.fake.names(['stop_engine', 'tray_set_state', 'account_logout']);
  assert.deepEqual(names, ['stop_engine', 'tray_set_state', 'account_logout']);
  assert.deepEqual(await panel(p), [true, false, false]);
  assert.equal((await p.settings()).wasOn, false);

  await p.fake.set('account_login', IN('ana@example.fr'));
  await p.click('account-login-btn');
  await p.fake.clearCalls();
  await p.fake.set('account_logout', { error: 'Serveur NUVELA injoignable. Vérifiez votre connexion.' });
  await p.click('account-logout-btn');
  assert.deepEqual(await p.fake.names(['stop_engine', 'account_logout']), ['account_logout'], 'no stop while off');
  assert.equal(await p.text('error-banner'), 'Serveur NUVELA injoignable. Vérifiez votre connexion.');
  assert.deepEqual(await panel(p), [false, true, false]);
  await p.check();
});

test('a failed stop during logout: the page goes off and the logout goes on', async () => {
  const p = await suite.open({ replies: { account_status: IN('a@b.fr'), account_logout: OUT } });
  await p.click('enable-btn');
  await p.fake.set('stop_engine', { error: 'stop failed' });
  await p.click('account-logout-btn');
  assert.equal(await p.text('enable-btn'), 'off');
  assert.deepEqual(await panel(p), [true, false, false]);
  assert.equal(await p.shown('error-banner'), false);
  await p.check();
});

test('invitations: logged out, a good reply, counts, odd replies, closing and refetching', async () => {
  const p = await suite.open({ replies: { account_status: IN('a@b.fr') } });
  await p.fake.set('account_referral', { error: 'connectez-vous pour inviter un ami' });
  await p.click('invite-btn');
  assert.equal(await p.text('error-banner'), 'connectez-vous pour inviter un ami');
  assert.equal(await p.shown('invite-panel'), false);

  const cases = [
    [{ code: 'NUV42', link: 'https://nuvela.example/i/NUV42', referred: 0 }, ['NUV42', 'https://nuvela.example/i/NUV42', 'Aucun ami inscrit pour l’instant.']],
    [{ code: 'NUV42', link: 'l', referred: 1 }, ['NUV42', 'l', '1 ami inscrit avec votre code.']],
    [{ code: 'NUV42', link: 'l', referred: 3 }, ['NUV42', 'l', '3 amis inscrits avec votre code.']],
    // Replies without a usable field show a dash, never "undefined" or a script error.
    [{}, ['—', '—', '—']],
    [{ code: null, link: 42, referred: '3' }, ['—', '42', '—']],
    [{ code: '', link: '', referred: -1 }, ['—', '—', '—']],
    [{ code: { x: 1 }, link: ['a'], referred: 2.5 }, ['—', '—', '—']],
    [null, ['—', '—', '—']],
    ['<img src=x>', ['—', '—', '—']],
  ];
  for (const [reply, expected] of cases) {
    await p.fake.set('account_referral', { value: reply });
    await p.click('invite-btn');
    assert.equal(await p.shown('invite-panel'), true, JSON.stringify(reply));
    assert.deepEqual([await p.text('invite-code'), await p.value('invite-link'), await p.text('invite-count')], expected, JSON.stringify(reply));
    const before = (await p.fake.names(['account_referral'])).length;
    await p.click('invite-btn');
    assert.equal(await p.shown('invite-panel'), false);
    assert.equal((await p.fake.names(['account_referral'])).length, before, 'closing sends nothing');
  }
  // A refresh while logged in leaves an open panel open; a logged-out status closes it.
  await p.fake.set('account_referral', { value: { code: 'NUV42', link: 'l', referred: 0 } });
  await p.click('invite-btn');
  await p.tick(600000);
  assert.equal(await p.shown('invite-panel'), true);
  await p.fake.set('account_status', OUT);
  await p.tick(600000);
  assert.deepEqual(await panel(p), [true, false, false]);
  await p.check();
});

test('copy buttons: clipboard, refusal with the copy-command fallback, label back after 1800 ms', async () => {
  const reply = { value: { code: 'NUV42', link: 'https://nuvela.example/i/NUV42', referred: 0 } };
  let p = await suite.open({ replies: { account_status: IN('a@b.fr'), account_referral: reply } });
  await p.click('invite-btn');
  await p.click('invite-copy-code');
  assert.equal(await p.text('invite-copy-code'), 'copié ✓');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'NUV42');
  await p.tick(1000);
  await p.click('invite-copy-code'); // a second click while the feedback shows
  await p.tick(1000);
  assert.equal(await p.text('invite-copy-code'), 'copié ✓');
  await p.tick(800);
  assert.equal(await p.text('invite-copy-code'), 'copier le code');
  await p.click('invite-copy-link');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'https://nuvela.example/i/NUV42');
  await p.tick(1800);
  assert.equal(await p.text('invite-copy-link'), 'copier le lien');
  await p.check();

  p = await suite.open({ clipboardRefuses: true, replies: { account_status: IN('a@b.fr'), account_referral: reply } });
  await p.click('invite-btn');
  await p.click('invite-copy-code');
  assert.equal(await p.text('invite-copy-code'), 'sélectionnez et copiez');
  await p.click('invite-copy-link');
  assert.equal(await p.text('invite-copy-link'), 'copié ✓', 'the copy command on the selected link');
  await p.tick(1800);
  assert.deepEqual([await p.text('invite-copy-code'), await p.text('invite-copy-link')], ['copier le code', 'copier le lien']);
  await p.check();

  p = await suite.open({ clipboardRefuses: true, copyCommandFails: true, replies: { account_status: IN('a@b.fr'), account_referral: reply } });
  await p.click('invite-btn');
  await p.click('invite-copy-link');
  assert.equal(await p.text('invite-copy-link'), 'sélectionnez et copiez');
  assert.deepEqual(await p.page.evaluate(() => { const l = document.getElementById('invite-link'); return [document.activeElement.id, l.selectionStart, l.selectionEnd]; }),
    ['invite-link', 0, 'https://nuvela.example/i/NUV42'.length], 'the link stands selected');
  await p.check();
});

test('About: opened from the page and by the tray, version, copy button, Escape and focus', async () => {
  const p = await suite.open();
  await p.click('.advanced-section > summary');
  await p.click('about-btn');
  assert.equal(await p.shown('about-overlay'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-close');
  assert.equal(await p.text('about-version'), 'version 0.3.3');
  await p.press('Escape');
  assert.equal(await p.shown('about-overlay'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-btn');

  await p.fake.emit('show-about');
  assert.equal(await p.shown('about-overlay'), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'about-close');
  assert.equal(await p.fake.versionQueries(), 2, 'the version is asked at every opening');
  const copy = p.page.locator('#about-overlay [data-copy]');
  assert.equal(await copy.count(), 1);
  await copy.click();
  await p.settle();
  assert.equal(await copy.textContent(), 'copié ✓');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), await copy.getAttribute('data-copy'));
  await p.tick(1800);
  assert.equal(await copy.textContent(), 'copier le lien');
  // Escape with the focus outside the dialog does not close it.
  await p.page.evaluate(() => document.activeElement.blur());
  await p.press('Escape');
  assert.equal(await p.shown('about-overlay'), true);
  await p.click('about-close');
  assert.equal(await p.shown('about-overlay'), false);
  await p.check();
});

test('About: a failing version query keeps "version —"', async () => {
  const p = await suite.open({ versionFails: true });
  await p.fake.emit('show-about');
  assert.equal(await p.shown('about-overlay'), true);
  assert.equal(await p.text('about-version'), 'version —');
  await p.check();
});
