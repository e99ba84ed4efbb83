// Takes the user guide's pictures of the page in Chromium against the fake back end:
// docs/img/main-light.png, docs/img/main-dark.png, docs/img/calibration.png, and the account
// panel logged out (docs/img/account-form.png) and with the invitation panel open
// (docs/img/account-invite.png).
// Usage (from ui/): node tests/screenshots.mjs
import { join } from 'node:path';
import { startSuite, UI_DIR } from './harness.mjs';

const out = (name) => join(UI_DIR, '..', 'docs', 'img', name);
const replies = {
  list_input_devices: { value: [{ name: 'Microphone USB' }, { name: 'Micro interne' }] },
  account_status: { value: { logged_in: true, email: 'camille@example.fr' } },
  get_last_calibration: { value: { score: 84 } },
  voicelock_status: { value: { model_present: true, enrolled: true, enabled: false, similarity: 0 } },
  get_metrics: { value: { input_level_rms: 0.05, output_level_rms: 0.03, latency_us: 2140, cpu_percent: 6.4 } },
};
const storage = { 'nuvela-onboarded': '1', 'nuvela-settings': JSON.stringify({ mic: 'Microphone USB', wasOn: true }) };

const suite = await startSuite();
try {
  for (const scheme of ['light', 'dark']) {
    const p = await suite.open({ replies, storage, colorScheme: scheme, reducedMotion: 'reduce' });
    await p.tick(300);
    await p.page.screenshot({ path: out(`main-${scheme}.png`) });
    await p.check();
  }
  const p = await suite.open({ replies, storage: { 'nuvela-onboarded': '1' }, reducedMotion: 'reduce' });
  await p.click('calibrate-btn');
  await p.fake.emit('calibration-progress', {
    type: 'done',
    report: { score: 84, hardware_score: 88, environment_score: 76, speech_score: 90, recommendations: [
      'Reverberation detectee. Rapprochez-vous du microphone ou ajoutez un traitement acoustique.',
      'Niveau vocal trop eleve. Eloignez-vous legerement ou reduisez le gain.'] },
  });
  await p.tick(1000);
  await p.page.screenshot({ path: out('calibration.png') });
  await p.check();

  const form = await suite.open({
    replies: { ...replies, account_status: { value: { logged_in: false, email: null } } },
    storage: { 'nuvela-onboarded': '1' }, reducedMotion: 'reduce',
  });
  await form.page.fill('#account-email', 'camille@example.fr');
  await form.page.fill('#account-ref', 'NUV-7K2Q');
  await form.page.locator('#account-ref').blur();
  await form.page.locator('#account-section').screenshot({ path: out('account-form.png') });
  await form.check();
  const invite = await suite.open({
    replies: { ...replies, account_referral: { value: { code: 'CAM-4821', link: 'https://nuvela.example/i/CAM-4821', referred: 2 } } },
    storage: { 'nuvela-onboarded': '1' }, reducedMotion: 'reduce',
  });
  await invite.click('invite-btn');
  await invite.page.locator('#account-section').screenshot({ path: out('account-invite.png') });
  await invite.check();
} finally {
  await suite.close();
}
