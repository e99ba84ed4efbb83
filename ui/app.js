// NUVELA page script: start-up, processing switch, meters, calibration, Voice Lock, test recording,
// receive mode, account, About, updates and the virtual microphone. Talks to the program only
// through the bridge object that the program injects (window.__NUVELA__). Every text that comes
// from outside (device names, error texts, service replies) is set as text, never as markup.
'use strict';

// ---------------------------------------------------------------------------------------------
// Page-wide state

let invoke = null;
let isEnabled = false;
let currentStrength = 'auto';

let micSelect, strengthBtns, inputMeter, outputMeter, inputDb, outputDb, latencyEl, cpuEl, enableBtn,
  errorBanner;

const SETTINGS_KEY = 'nuvela-settings';
const ONBOARDED_KEY = 'nuvela-onboarded';

const onb = { driver: false, account: false, calib: false };

const IS_MAC = (() => {
  const platform = navigator.platform || '';
  return platform ? platform.indexOf('Mac') !== -1 : (navigator.userAgent || '').indexOf('Mac') !== -1;
})();

const STRENGTH_HINTS = {
  auto: 'Recommandé : s’adapte tout seul au bruit autour de vous.',
  low: 'Légère : enlève le plus gênant, garde un peu d’ambiance naturelle.',
  medium: 'Moyenne : bon compromis dans un lieu animé (café, maison).',
  high: 'Forte : supprime tout le bruit (open space, rue, chantier).',
};

const $ = (id) => document.getElementById(id);

function api() {
  return window.__NUVELA__;
}

function hasEvents() {
  const a = api();
  return !!(a && a.event && typeof a.event.listen === 'function');
}

function listen(name, handler) {
  if (!hasEvents()) return;
  try {
    Promise.resolve(api().event.listen(name, handler)).catch(() => {});
  } catch (e) {
    // A bridge that refuses the subscription leaves the page working without this event.
  }
}

// ---------------------------------------------------------------------------------------------
// Shared helpers: error banner, lists, meters, on/off state, strength

let errorTimer = null;

function showError(message) {
  errorBanner.textContent = String(message);
  errorBanner.classList.remove('hidden');
  if (errorTimer) clearTimeout(errorTimer);
  errorTimer = setTimeout(() => {
    errorTimer = null;
    errorBanner.classList.add('hidden');
  }, 8000);
}

function hideError() {
  if (errorTimer) clearTimeout(errorTimer);
  errorTimer = null;
  errorBanner.classList.add('hidden');
}

function fillSelect(select, names, emptyLabel) {
  select.replaceChildren();
  if (names.length === 0 && emptyLabel !== undefined && emptyLabel !== null) {
    const option = document.createElement('option');
    option.value = '';
    option.textContent = emptyLabel;
    select.appendChild(option);
    return;
  }
  for (const name of names) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = name;
    select.appendChild(option);
  }
}

function rmsToDb(rms) {
  if (!(rms >= 1e-10)) return -60;
  return Math.max(-60, 20 * Math.log10(rms));
}

function dbToPercent(db) {
  const percent = ((db + 60) / 60) * 100;
  return Math.min(100, Math.max(0, percent));
}

function resetMeters() {
  inputMeter.style.width = '0%';
  outputMeter.style.width = '0%';
  inputDb.textContent = '--';
  outputDb.textContent = '--';
  latencyEl.textContent = '--';
  cpuEl.textContent = '--';
}

function setEnabledUI(on) {
  isEnabled = on;
  refreshSystemMic();
  enableBtn.textContent = on ? 'on' : 'off';
  enableBtn.classList.toggle('active', on);
  enableBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
  if (setEnabledUI.ready) saveSettings({ wasOn: on });
  const status = $('status-line');
  status.textContent = on
    ? 'Actif : vos interlocuteurs n’entendent que vous, sans le bruit.'
    : 'NUVELA est coupé. Activez-le avant votre appel.';
  status.classList.toggle('on', on);
  status.classList.remove('warn');
  if (!on) resetMeters();
  invoke('tray_set_state', { on }).catch(() => {});
}

function selectStrengthButton(btn) {
  currentStrength = btn.dataset.strength;
  $('strength-hint').textContent = STRENGTH_HINTS[currentStrength];
  for (const b of strengthBtns) {
    const chosen = b === btn;
    b.classList.toggle('active', chosen);
    b.setAttribute('aria-checked', chosen ? 'true' : 'false');
    b.tabIndex = chosen ? 0 : -1;
  }
}

function tray_reveal() {
  try {
    const a = api();
    Promise.resolve(a.window.getCurrentWindow().show()).catch(() => {});
  } catch (e) {
    // No window API, or it refused: the error stays in the banner for when the window shows.
  }
}

// ---------------------------------------------------------------------------------------------
// Processing switch, strength, microphone, meters, tray

function setupEventListeners() {
  let toggling = false;

  enableBtn.addEventListener('click', async () => {
    if (toggling) return;
    toggling = true;
    const starting = !isEnabled;
    try {
      if (starting) {
        enableBtn.textContent = '…';
        await invoke('select_input_device', { name: micSelect.value });
        await invoke('start_engine', {});
        await invoke('set_strength', { strength: currentStrength });
        setEnabledUI(true);
        hideError();
      } else {
        await invoke('stop_engine', {});
        setEnabledUI(false);
      }
    } catch (err) {
      if (starting) {
        try {
          await invoke('stop_engine', {});
        } catch (e) {
          // A failed clean-up changes nothing: the page goes off either way.
        }
      }
      setEnabledUI(false);
      showError(err);
      refreshDriver();
      tray_reveal();
    } finally {
      toggling = false;
    }
  });

  for (const btn of strengthBtns) {
    btn.addEventListener('click', () => {
      selectStrengthButton(btn);
      saveSettings({ strength: currentStrength });
      if (isEnabled) invoke('set_strength', { strength: currentStrength }).catch(showError);
    });
  }

  micSelect.addEventListener('change', () => {
    saveSettings({ mic: micSelect.value });
    if (isEnabled) invoke('select_input_device', { name: micSelect.value }).catch(showError);
  });
}

function setupTray() {
  $('tray-hint').textContent = IS_MAC
    ? 'Fermer cette fenêtre ne coupe pas NUVELA : il reste dans la barre de menu, en haut de l’écran (◆).'
    : 'Fermer cette fenêtre ne coupe pas NUVELA : il reste dans la zone de notification de votre bureau (◆).';

  listen('tray-toggle', () => enableBtn.click());
  listen('engine-recovering', (e) => {
    const status = $('status-line');
    status.textContent = recoveryMessage(e) + ' Reconnexion automatique…';
    status.classList.remove('on');
    status.classList.add('warn');
  });
  listen('engine-recovered', () => {
    $('status-line').classList.remove('warn');
    setEnabledUI(true);
  });
  listen('engine-recovery-failed', (e) => {
    $('status-line').textContent =
      recoveryMessage(e) + ' Rebranchez votre micro ou choisissez-en un autre : NUVELA réessaie tout seul.';
    tray_reveal();
  });

  setEnabledUI(false);
  setEnabledUI.ready = true;
}

function recoveryMessage(e) {
  const payload = e && e.payload;
  return payload && payload.message !== undefined && payload.message !== null ? String(payload.message) : '';
}

function updateMetrics() {
  if (!isEnabled) return;
  invoke('get_metrics', {}).then((m) => {
    // A reply that comes after the switch went off must not refill the emptied meters.
    if (!m || !isEnabled) return;
    const inDb = rmsToDb(m.input_level_rms);
    const outDb = rmsToDb(m.output_level_rms);
    inputMeter.style.width = dbToPercent(inDb) + '%';
    outputMeter.style.width = dbToPercent(outDb) + '%';
    inputDb.textContent = inDb > -59 ? Math.round(inDb) + ' dB' : '--';
    outputDb.textContent = outDb > -59 ? Math.round(outDb) + ' dB' : '--';
    latencyEl.textContent = figure(m.latency_us, 1000, ' ms');
    cpuEl.textContent = figure(m.cpu_percent, 1, '%');
  }).catch(() => {});
}

// A figure with one decimal and its unit; a value that is not a number (null in the reply) shows "--".
function figure(value, divisor, unit) {
  if (typeof value !== 'number' || !isFinite(value)) return '--';
  return (value / divisor).toFixed(1) + unit;
}

// ---------------------------------------------------------------------------------------------
// Settings and first steps

function loadSettings() {
  try {
    const parsed = JSON.parse(localStorage.getItem(SETTINGS_KEY));
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch (e) {
    return {};
  }
}

function saveSettings(patch) {
  const settings = Object.assign(loadSettings(), patch);
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch (e) {
    // Storage full or unavailable: the choice is simply not remembered.
  }
}

function restoreSettings() {
  const s = loadSettings();
  if (typeof s.mic === 'string') {
    for (const option of micSelect.options) {
      if (option.value === s.mic) {
        micSelect.value = s.mic;
        break;
      }
    }
  }
  if (typeof s.strength === 'string' && Object.prototype.hasOwnProperty.call(STRENGTH_HINTS, s.strength)) {
    const btn = strengthBtns.find((b) => b.dataset.strength === s.strength);
    if (btn) selectStrengthButton(btn);
  }
}

function maybeAutoEnable() {
  if (loadSettings().wasOn === true && !isEnabled) enableBtn.click();
}

function onbDone() {
  try {
    return localStorage.getItem(ONBOARDED_KEY) === '1';
  } catch (e) {
    return false;
  }
}

function setOnbDone(v) {
  try {
    localStorage.setItem(ONBOARDED_KEY, v ? '1' : '0');
  } catch (e) {
    // Not remembered; the card shows again at the next start.
  }
}

function refreshOnboarding() {
  const card = $('onboarding');
  if (onbDone()) {
    card.classList.add('hidden');
    return;
  }
  card.classList.remove('hidden');
  const steps = [
    [$('onb-driver'), onb.driver],
    [$('onb-account'), onb.account],
    [$('onb-calib'), onb.calib],
    [$('onb-call'), false],
  ];
  let doneCount = 0;
  for (const [el, done] of steps) {
    el.classList.toggle('done', done);
    el.classList.remove('current');
    if (done) doneCount++;
  }
  const current = steps.find(([, done]) => !done);
  current[0].classList.add('current');
  $('onb-count').textContent = `· ${doneCount}/4`;
}

function setupOnboarding() {
  const autostartBox = $('autostart-toggle');

  $('onb-skip').addEventListener('click', () => {
    setOnbDone(true);
    refreshOnboarding();
  });
  $('onb-reopen').addEventListener('click', () => {
    setOnbDone(false);
    refreshOnboarding();
  });
  $('onb-calib-btn').addEventListener('click', () => $('calibrate-btn').click());
  $('onb-done-btn').addEventListener('click', async () => {
    if ($('onb-autostart').checked) {
      try {
        autostartBox.checked = !!(await invoke('autostart_set', { enabled: true }));
      } catch (e) {
        // The guide closes all the same; the advanced section still offers the switch.
      }
    }
    setOnbDone(true);
    refreshOnboarding();
  });

  invoke('autostart_get', {}).then((on) => {
    autostartBox.checked = !!on;
  }).catch(() => {});
  autostartBox.addEventListener('change', async () => {
    try {
      autostartBox.checked = !!(await invoke('autostart_set', { enabled: autostartBox.checked }));
    } catch (e) {
      showError(e);
    }
  });

  refreshOnboarding();
}

// ---------------------------------------------------------------------------------------------
// Keyboard

function isLaidOut(el) {
  return el.getClientRects().length > 0;
}

function setupKeyboard() {
  strengthBtns.forEach((btn, i) => {
    btn.addEventListener('keydown', (e) => {
      let d = 0;
      if (e.key === 'ArrowRight' || e.key === 'ArrowDown') d = 1;
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') d = -1;
      else return;
      e.preventDefault();
      const next = strengthBtns[(i + d + 4) % 4];
      next.focus();
      next.click();
    });
  });

  const overlay = $('calibration-overlay');
  document.addEventListener('keydown', (e) => {
    if (overlay.classList.contains('hidden')) return;
    if (e.key === 'Escape') {
      const cancel = $('cal-cancel');
      if (isLaidOut(cancel)) cancel.click();
      else $('cal-done').click();
    } else if (e.key === 'Tab') {
      const candidates = Array.from(overlay.querySelectorAll('button')).filter((b) => !b.disabled && isLaidOut(b));
      if (candidates.length === 0) return;
      const first = candidates[0];
      const last = candidates[candidates.length - 1];
      const focused = document.activeElement;
      if (e.shiftKey && focused === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && focused === last) {
        e.preventDefault();
        first.focus();
      } else if (!overlay.contains(focused)) {
        e.preventDefault();
        first.focus();
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Calibration overlay and reading prompts

const CIRCUMFERENCE = 2 * Math.PI * 54;
let lastReport = null;

const PROMPT_GEN = {
  greetings: [
    'Bonjour à tous.',
    "Merci d'avoir pris le temps de nous rejoindre.",
    'Bienvenue dans cette réunion.',
    'Merci à chacun pour votre disponibilité.',
    'Bonjour, commençons sans plus tarder.',
    'Merci de vous être connectés aussi rapidement.',
  ],
  contexts: [
    "Je souhaite faire le point sur l'avancement du projet {projet}.",
    "J'aimerais revenir sur les résultats du {trimestre} trimestre.",
    'Nous devons discuter de la nouvelle stratégie {domaine}.',
    'Je vous propose de passer en revue le planning de la {phase}.',
    "L'objectif aujourd'hui est de valider les priorités pour {mois}.",
    'Je voudrais aborder les retours que nous avons reçus du client {client}.',
    'Nous allons analyser ensemble les indicateurs de performance de {equipe}.',
    'Il est important de revenir sur les décisions prises lors du comité de {jour}.',
  ],
  details: [
    'Les chiffres montrent une progression de {pct} pourcent sur la période, ce qui est {qualite} par rapport à nos objectifs initiaux.',
    'Notre équipe a livré {nb} fonctionnalités majeures, dont la refonte complète du module de {module}.',
    'Le taux de satisfaction client est passé à {sat} pourcent, en hausse de {delta} points par rapport au trimestre précédent.',
    "Nous avons identifié {nb} axes d'amélioration prioritaires, que je vais détailler dans les prochaines minutes.",
    "Le budget prévisionnel s'élève à {budget} milliers d'euros, répartis entre l'infrastructure, le développement et le support.",
    "Le délai de mise en production a été réduit à {jours} jours, contre {jours2} précédemment, grâce à l'automatisation des déploiements.",
    'La charge serveur a diminué de {pct} pourcent depuis la migration vers la nouvelle architecture.',
  ],
  closings: [
    'Je reste à votre disposition pour toute question.',
    "N'hésitez pas à intervenir si vous avez des remarques.",
    'Nous pourrons approfondir ces sujets lors de notre prochain point.',
    'Je vous enverrai le compte-rendu détaillé avant la fin de la journée.',
    'Si tout le monde est d\'accord, nous pouvons passer au point suivant.',
    'Je propose que nous planifions une session de suivi la semaine prochaine.',
  ],
  projets: ['Atlas', 'Horizon', 'Nexus', 'Vanguard', 'Meridian', 'Equinox', 'Zenith', 'Pulse'],
  trimestres: ['premier', 'deuxième', 'troisième', 'quatrième'],
  domaines: ['commerciale', 'technique', 'opérationnelle', 'digitale', 'internationale'],
  phases: ['phase de conception', 'phase de développement', 'mise en production', 'phase pilote'],
  mois: ['janvier', 'février', 'mars', 'avril', 'septembre', 'octobre', 'novembre', 'décembre'],
  clients: ['Solvane', 'Brixton Partners', 'Loriva', 'Cap Azur', 'Montclair Industries', 'Verdalis', 'Nordvik', 'Helios Conseil'],
  equipes: ["l'équipe produit", "l'équipe technique", "l'équipe commerciale", 'la direction'],
  jours_semaine: ['lundi', 'mardi', 'mercredi', 'jeudi dernier', 'vendredi'],
  modules: ['reporting', 'facturation', 'gestion des accès', 'notifications', 'tableau de bord', 'messagerie'],
  qualites: ['encourageant', 'conforme à nos attentes', 'supérieur aux prévisions', 'très satisfaisant'],
};

function pick(list) {
  return list[Math.floor(Math.random() * list.length)];
}

function randInt(min, max) {
  return Math.floor(Math.random() * (max - min + 1)) + min;
}

// Replaces the first occurrence of each slot, in the given order, by a freshly drawn value.
function fillSlots(text, slots) {
  for (const [slot, draw] of slots) {
    const value = String(draw());
    const at = text.indexOf(slot);
    if (at !== -1) text = text.slice(0, at) + value + text.slice(at + slot.length);
  }
  return text;
}

function getRandomPrompt() {
  const g = PROMPT_GEN;
  const greeting = pick(g.greetings);
  const context = fillSlots(pick(g.contexts), [
    ['{projet}', () => pick(g.projets)],
    ['{trimestre}', () => pick(g.trimestres)],
    ['{domaine}', () => pick(g.domaines)],
    ['{phase}', () => pick(g.phases)],
    ['{mois}', () => pick(g.mois)],
    ['{client}', () => pick(g.clients)],
    ['{equipe}', () => pick(g.equipes)],
    ['{jour}', () => pick(g.jours_semaine)],
  ]);
  const detail = fillSlots(pick(g.details), [
    ['{pct}', () => randInt(8, 35)],
    ['{nb}', () => randInt(3, 12)],
    ['{module}', () => pick(g.modules)],
    ['{sat}', () => randInt(82, 97)],
    ['{delta}', () => randInt(2, 8)],
    ['{budget}', () => randInt(120, 850)],
    ['{jours}', () => randInt(3, 14)],
    ['{jours2}', () => randInt(18, 45)],
    ['{qualite}', () => pick(g.qualites)],
  ]);
  const closing = pick(g.closings);
  return [greeting, context, detail, closing].join(' ');
}

function showCalState(block) {
  for (const id of ['cal-recording', 'cal-analyzing', 'cal-results']) $(id).classList.add('hidden');
  $('cal-applied-msg').classList.add('hidden');
  block.classList.remove('hidden');
  $('calibration-overlay').classList.remove('hidden');
}

function hideCalOverlay() {
  $('calibration-overlay').classList.add('hidden');
}

function updateCalHint(report) {
  const btn = $('calibrate-btn');
  if (report) {
    $('cal-hint').textContent =
      `Micro réglé (qualité ${report.score}/100). À refaire si vous changez de micro ou de pièce.`;
    onb.calib = true;
    btn.classList.remove('suggested');
  } else {
    $('cal-hint').textContent =
      'À faire une fois (15 s) : NUVELA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.';
    btn.classList.add('suggested');
    onb.calib = false;
  }
  refreshOnboarding();
}

function startCalibration() {
  $('cal-progress-bar').style.width = '0%';
  $('cal-timer').textContent = '15';
  $('cal-prompt').textContent = getRandomPrompt();
  const apply = $('cal-apply');
  apply.disabled = false;
  apply.textContent = 'appliquer les optimisations';
  showCalState($('cal-recording'));
  invoke('start_calibration', { deviceName: micSelect.value }).catch((err) => {
    hideCalOverlay();
    showError(err);
  });
}

const WARNING_WORDS = ['essayez', 'envisagez', 'Rapprochez', 'faible'];

function showCalResults(report) {
  showCalState($('cal-results'));
  lastReport = report;
  $('cal-score-value').textContent = String(report.score);
  $('cal-score-mini').textContent = String(report.score);
  updateCalHint(report);
  const offset = CIRCUMFERENCE * (1 - report.score / 100);
  setTimeout(() => {
    $('cal-score-ring').style.strokeDashoffset = String(offset);
  }, 50);
  $('cal-hw').textContent = String(report.hardware_score);
  $('cal-env').textContent = String(report.environment_score);
  $('cal-sp').textContent = String(report.speech_score);
  const blocks = (Array.isArray(report.recommendations) ? report.recommendations : []).map((text) => {
    const block = document.createElement('div');
    block.className = 'cal-rec';
    const s = String(text);
    if (WARNING_WORDS.some((w) => s.includes(w))) block.classList.add('warning');
    block.textContent = s;
    return block;
  });
  $('cal-recommendations').replaceChildren(...blocks);
}

function setupCalibration() {
  invoke('get_last_calibration', {}).then((report) => {
    updateCalHint(report || null);
    if (report) $('cal-score-mini').textContent = String(report.score);
  }).catch(() => updateCalHint(null));

  $('calibrate-btn').addEventListener('click', startCalibration);
  $('cal-redo').addEventListener('click', startCalibration);
  $('cal-cancel').addEventListener('click', () => {
    hideCalOverlay();
    invoke('cancel_calibration', {}).catch(() => {});
  });
  $('cal-done').addEventListener('click', hideCalOverlay);
  $('cal-apply').addEventListener('click', () => {
    if (!lastReport) return;
    const apply = $('cal-apply');
    apply.disabled = true;
    apply.textContent = 'Application…';
    $('cal-applied-msg').classList.remove('hidden');
    setTimeout(() => {
      apply.textContent = 'Optimisations appliquées ✓';
    }, 500);
  });

  listen('calibration-progress', (e) => {
    const p = (e && e.payload) || {};
    switch (p.type) {
      case 'recording': {
        $('cal-progress-bar').style.width = (p.elapsed / p.total) * 100 + '%';
        $('cal-timer').textContent = String(Math.max(0, Math.ceil(p.total - p.elapsed)));
        break;
      }
      case 'analyzing':
        showCalState($('cal-analyzing'));
        break;
      case 'done':
        if (p.report) showCalResults(p.report);
        break;
      case 'error':
        hideCalOverlay();
        showError(p.message);
        break;
      default:
        break;
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Voice Lock row

let vlBusy = false;

async function refreshVoiceLock() {
  if (vlBusy) return;
  const btn = $('vl-toggle');
  const hint = $('vl-hint');
  let s;
  try {
    s = await invoke('voicelock_status', {});
  } catch (e) {
    if (vlBusy) return;
    hint.textContent = 'Voice lock indisponible pour le moment.';
    btn.disabled = true;
    return;
  }
  if (vlBusy) return;
  s = s || {};
  btn.disabled = false;
  if (!s.model_present) {
    hint.textContent = 'Atténue les autres voix autour de vous (collègues, télé…). Téléchargement unique de 26 Mo.';
    btn.textContent = 'installer';
    btn.dataset.mode = 'download';
    btn.classList.remove('active');
  } else if (!s.enrolled) {
    hint.textContent = 'Installé. Lancez « régler mon micro » pour que NUVELA apprenne votre voix.';
    btn.textContent = 'off';
    btn.dataset.mode = 'noop';
    btn.disabled = true;
    btn.classList.remove('active');
  } else if (!s.enabled) {
    hint.textContent = 'Prêt. Activez-le si d’autres personnes parlent autour de vous.';
    btn.textContent = 'off';
    btn.dataset.mode = 'toggle';
    btn.classList.remove('active');
    btn.dataset.on = '';
    btn.setAttribute('aria-pressed', 'false');
  } else {
    hint.textContent = 'Actif : seule votre voix passe, les autres voix sont atténuées.';
    btn.textContent = 'on';
    btn.dataset.mode = 'toggle';
    btn.classList.add('active');
    btn.dataset.on = '1';
    btn.setAttribute('aria-pressed', 'true');
  }
}

function setupVoiceLock() {
  const btn = $('vl-toggle');
  btn.addEventListener('click', async () => {
    if (vlBusy) return;
    const mode = btn.dataset.mode;
    try {
      if (mode === 'download') {
        vlBusy = true;
        btn.disabled = true;
        btn.textContent = '…';
        $('vl-hint').textContent = 'Téléchargement (26 Mo)…';
        await invoke('voicelock_download_model', {});
      } else if (mode === 'toggle') {
        await invoke('voicelock_set_enabled', { enabled: !btn.dataset.on });
      }
    } catch (err) {
      showError(err);
    }
    vlBusy = false;
    refreshVoiceLock();
  });
  refreshVoiceLock();
  listen('voicelock-enrolled', () => refreshVoiceLock());
}

// ---------------------------------------------------------------------------------------------
// Test recording

function setupTestMode() {
  const recordBtn = $('test-record');
  const status = $('test-status');
  const playOriginal = $('test-play-original');
  const playCleaned = $('test-play-cleaned');
  const circles = recordBtn.querySelectorAll('svg circle');
  const dot = circles[circles.length - 1];

  recordBtn.addEventListener('click', async () => {
    if (recordBtn.classList.contains('recording')) return;
    recordBtn.classList.add('recording');
    dot.style.fill = 'var(--red)';
    status.textContent = 'Parlez normalement — enregistrement de 10 secondes…';
    $('test-playback').classList.remove('hidden');
    playOriginal.disabled = true;
    playCleaned.disabled = true;
    try {
      const result = await invoke('test_record', {
        deviceName: micSelect.value,
        durationSecs: 10.0,
        strength: currentStrength,
      });
      const secs = result ? result.duration_secs : null;
      const shown = typeof secs === 'number' && isFinite(secs) ? secs.toFixed(1) : '—';
      status.textContent = 'Enregistrement terminé (' + shown + ' s). Comparez l’original et le nettoyé.';
      playOriginal.disabled = false;
      playCleaned.disabled = false;
    } catch (err) {
      status.textContent = 'Échec : ' + String(err);
    }
    recordBtn.classList.remove('recording');
    dot.style.fill = '';
  });

  const playbacks = [
    [playOriginal, 'Lecture de l’original…', 'test_play_original'],
    [playCleaned, 'Lecture du signal nettoyé…', 'test_play_cleaned'],
  ];
  for (const [btn, text, command] of playbacks) {
    btn.addEventListener('click', async () => {
      if (btn.classList.contains('playing')) return;
      btn.classList.add('playing');
      status.textContent = text;
      try {
        await invoke(command, {});
        status.textContent = 'Terminé.';
      } catch (err) {
        status.textContent = 'Erreur : ' + String(err);
      }
      btn.classList.remove('playing');
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Receive mode

const RX_HINT_OFF = 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici';

function setupReceiveMode() {
  let rxEnabled = false;
  const select = $('rx-device-select');
  const toggle = $('rx-toggle');
  const hint = $('rx-hint');

  function setRxOff() {
    rxEnabled = false;
    toggle.textContent = 'off';
    toggle.classList.remove('active');
    hint.textContent = RX_HINT_OFF;
  }

  invoke('list_virtual_input_devices', {}).then((devices) => {
    const names = (Array.isArray(devices) ? devices : []).map((d) => String(d && d.name));
    if (names.length === 0) {
      fillSelect(select, [], 'aucun câble virtuel');
      toggle.disabled = true;
    } else {
      fillSelect(select, names);
    }
  }).catch(() => {});

  toggle.addEventListener('click', async () => {
    try {
      if (!rxEnabled) {
        if (!select.value) return;
        await invoke('start_receive', { inputDevice: select.value });
        rxEnabled = true;
        toggle.textContent = 'on';
        toggle.classList.add('active');
        hint.textContent = 'Nettoyage du son reçu en cours';
      } else {
        await invoke('stop_receive', {});
        setRxOff();
      }
    } catch (err) {
      hint.textContent = 'Erreur : ' + String(err);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Account panel and invitations

function applyAccountStatus(s) {
  s = s || {};
  refreshVoiceLock();
  onb.account = s.logged_in === true;
  refreshOnboarding();
  if (s.logged_in === true) {
    $('account-form').classList.add('hidden');
    $('account-info').classList.remove('hidden');
    $('account-line').textContent = s.email === null || s.email === undefined ? '' : String(s.email);
  } else {
    $('account-form').classList.remove('hidden');
    $('account-info').classList.add('hidden');
    $('invite-panel').classList.add('hidden');
  }
}

function refreshAccount() {
  invoke('account_status', {}).then(applyAccountStatus).catch(() => {});
}

function setupAccount() {
  const email = $('account-email');
  const password = $('account-password');
  const referral = $('account-ref');
  const error = $('account-error');

  async function submit(command) {
    error.classList.add('hidden');
    const args = { email: email.value.trim(), password: password.value };
    if (command === 'account_register') {
      const code = referral.value.trim();
      args.referral = code === '' ? null : code;
    }
    try {
      const status = await invoke(command, args);
      password.value = '';
      applyAccountStatus(status);
    } catch (err) {
      error.textContent = String(err);
      error.classList.remove('hidden');
    }
  }

  $('account-login-btn').addEventListener('click', () => submit('account_login'));
  $('account-register-btn').addEventListener('click', () => submit('account_register'));
  password.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit('account_login');
    }
  });

  $('account-logout-btn').addEventListener('click', async () => {
    if (isEnabled) {
      try {
        await invoke('stop_engine', {});
      } catch (e) {
        // The logout goes on; the page is switched off all the same.
      }
      setEnabledUI(false);
    }
    try {
      applyAccountStatus(await invoke('account_logout', {}));
    } catch (err) {
      showError(err);
    }
  });

  setupInvite();
}

// A usable text field of the referral reply, or null.
function replyText(value) {
  if (typeof value === 'string' && value !== '') return value;
  if (typeof value === 'number' && isFinite(value)) return String(value);
  return null;
}

function inviteCountText(referred) {
  if (typeof referred !== 'number' || !Number.isInteger(referred) || referred < 0) return '—';
  if (referred === 0) return 'Aucun ami inscrit pour l’instant.';
  const s = referred > 1 ? 's' : '';
  return `${referred} ami${s} inscrit${s} avec votre code.`;
}

function setupInvite() {
  const panel = $('invite-panel');
  const link = $('invite-link');

  $('invite-btn').addEventListener('click', async () => {
    if (!panel.classList.contains('hidden')) {
      panel.classList.add('hidden');
      return;
    }
    let reply;
    try {
      reply = await invoke('account_referral', {});
    } catch (err) {
      showError(err);
      return;
    }
    reply = reply && typeof reply === 'object' ? reply : {};
    $('invite-code').textContent = replyText(reply.code) || '—';
    link.value = replyText(reply.link) || '—';
    $('invite-count').textContent = inviteCountText(reply.referred);
    panel.classList.remove('hidden');
  });

  const copyCode = $('invite-copy-code');
  copyCode.addEventListener('click', async () => {
    flash(copyCode, await copyText($('invite-code').textContent));
  });
  const copyLink = $('invite-copy-link');
  copyLink.addEventListener('click', async () => {
    flash(copyLink, await copyText(link.value, link));
  });
}

async function copyText(text, input) {
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    if (!input) return false;
    try {
      input.focus();
      input.select();
      return document.execCommand('copy') === true;
    } catch (e2) {
      return false;
    }
  }
}

function flash(btn, ok) {
  if (btn.dataset.label === undefined) btn.dataset.label = btn.textContent;
  if (btn.flashTimer) clearTimeout(btn.flashTimer);
  btn.textContent = ok ? 'copié ✓' : 'sélectionnez et copiez';
  btn.flashTimer = setTimeout(() => {
    btn.flashTimer = null;
    btn.textContent = btn.dataset.label;
  }, 1800);
}

// ---------------------------------------------------------------------------------------------
// About

function setupAbout() {
  const overlay = $('about-overlay');
  const closeBtn = $('about-close');
  const aboutBtn = $('about-btn');

  function open() {
    overlay.classList.remove('hidden');
    closeBtn.focus();
    try {
      Promise.resolve(api().app.getVersion()).then((version) => {
        if (version !== undefined && version !== null) $('about-version').textContent = 'version ' + String(version);
      }).catch(() => {});
    } catch (e) {
      // No version query: the line keeps what it shows.
    }
  }

  function close() {
    overlay.classList.add('hidden');
    aboutBtn.focus();
  }

  aboutBtn.addEventListener('click', open);
  closeBtn.addEventListener('click', close);
  overlay.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') close();
  });
  for (const btn of overlay.querySelectorAll('[data-copy]')) {
    btn.addEventListener('click', async () => flash(btn, await copyText(btn.dataset.copy)));
  }
  listen('show-about', open);
}

// ---------------------------------------------------------------------------------------------
// Updates, virtual microphone, system microphone

function setupUpdater() {
  if (!hasEvents()) return;
  const banner = $('update-banner');
  const btn = $('update-btn');
  listen('update-available', (e) => {
    const info = (e && e.payload) || {};
    $('update-text').textContent = 'v' + String(info.version) + ' disponible';
    banner.classList.remove('hidden');
  });
  btn.addEventListener('click', () => {
    btn.disabled = true;
    btn.textContent = 'Téléchargement…';
    invoke('install_update', {}).catch(() => {
      btn.textContent = 'Erreur';
      setTimeout(() => {
        btn.disabled = false;
        btn.textContent = 'mettre à jour';
      }, 3000);
    });
  });
}

async function refreshDriver() {
  let s;
  try {
    s = await invoke('virtual_driver_status', {});
  } catch (e) {
    return;
  }
  s = s || {};
  const present = s.device !== null && s.device !== undefined;
  const micName = String(s.mic_name);
  onb.driver = present;
  if (present) {
    $('onb-call-text').textContent =
      'Activez NUVELA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « ' + micName + ' » comme micro.';
  }
  refreshOnboarding();

  const hint = $('call-mic-hint');
  const banner = $('driver-banner');
  const btn = $('driver-btn');
  const text = $('driver-text');
  const upgrade = s.upgrade === undefined ? null : s.upgrade;
  if (present) {
    hint.textContent = 'Dans Zoom, Teams ou Meet, choisissez « ' + micName + ' » comme micro.';
    hint.classList.remove('hidden');
    banner.classList.toggle('hidden', upgrade === null);
    if (upgrade !== null) {
      btn.classList.remove('hidden');
      btn.textContent = upgrade === 'update' ? 'mettre à jour' : 'installer';
      text.textContent = upgrade === 'update'
        ? 'Nouvelle version du micro NUVELA disponible.'
        : 'Installez le micro NUVELA : il fonctionne aussi avec WhatsApp et FaceTime.';
    }
  } else {
    hint.classList.add('hidden');
    banner.classList.remove('hidden');
    btn.classList.toggle('hidden', s.can_install !== true);
    text.textContent = s.can_install === true
      ? 'Micro virtuel requis pour vos appels.'
      : 'Micro virtuel manquant : réinstallez NUVELA.';
  }
}

function setupDriver() {
  const btn = $('driver-btn');
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    btn.textContent = 'installation…';
    try {
      await invoke('install_virtual_driver', {});
      hideError();
      $('driver-text').textContent = 'Micro virtuel installé — redémarrage…';
    } catch (err) {
      showError(err);
      btn.disabled = false;
      btn.textContent = 'installer';
      refreshDriver();
    }
  });
  refreshDriver();
}

function renderSystemMic(s) {
  s = s || {};
  const btn = $('system-mic-btn');
  const enabled = s.enabled === true;
  $('system-mic-row').classList.toggle('hidden', s.supported !== true);
  btn.setAttribute('aria-pressed', enabled ? 'true' : 'false');
  btn.classList.toggle('suggested', !enabled);
  btn.textContent = enabled
    ? 'ne plus utiliser NUVELA dans toutes les applis'
    : 'utiliser NUVELA dans toutes les applis';
  let hint;
  if (!enabled) hint = 'Pour WhatsApp, FaceTime et les applis sans choix de micro : NUVELA devient le micro du Mac.';
  else if (s.active === true) hint = 'NUVELA est le micro de toutes les applis. Le micro du Mac revient quand NUVELA est coupé ou quitté.';
  else hint = 'NUVELA deviendra le micro de toutes les applis dès qu’il sera activé.';
  $('system-mic-hint').textContent = hint;
}

function refreshSystemMic() {
  if (!invoke) return;
  invoke('system_mic_status', {}).then(renderSystemMic).catch(() => {});
}

function setupSystemMic() {
  const btn = $('system-mic-btn');
  btn.addEventListener('click', async () => {
    const wanted = btn.getAttribute('aria-pressed') !== 'true';
    btn.disabled = true;
    try {
      renderSystemMic(await invoke('system_mic_set', { enabled: wanted }));
      hideError();
      if (wanted && !isEnabled) enableBtn.click();
    } catch (err) {
      showError(err);
    }
    btn.disabled = false;
  });
  refreshSystemMic();
}

// ---------------------------------------------------------------------------------------------
// Start-up

function waitForApi() {
  return new Promise((resolve) => {
    let tries = 0;
    const attempt = () => {
      const a = api();
      if (a && a.core) {
        resolve(true);
        return;
      }
      tries++;
      setTimeout(() => (tries >= 50 ? resolve(false) : attempt()), 100);
    };
    attempt();
  });
}

async function init() {
  if (!(await waitForApi())) {
    const p = document.createElement('p');
    p.setAttribute('style', 'color:#ef4444;padding:24px;font-family:system-ui');
    p.textContent = 'Interface indisponible : relancez NUVELA.';
    document.body.replaceChildren(p);
    return;
  }

  const core = api().core;
  invoke = (cmd, args) => {
    try {
      return Promise.resolve(core.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  micSelect = $('mic-select');
  strengthBtns = Array.from(document.querySelectorAll('.strength-btn'));
  inputMeter = $('input-meter');
  outputMeter = $('output-meter');
  inputDb = $('input-db');
  outputDb = $('output-db');
  latencyEl = $('latency');
  cpuEl = $('cpu');
  enableBtn = $('enable-btn');
  errorBanner = $('error-banner');

  try {
    const devices = await invoke('list_input_devices', {});
    const list = Array.isArray(devices) ? devices : [];
    if (list.length === 0) showError('Aucun micro détecté. Branchez un micro puis relancez NUVELA.');
    fillSelect(micSelect, list.map((d) => String(d && d.name)));
  } catch (err) {
    showError(err);
  }

  setInterval(updateMetrics, 100);

  const steps = [
    setupEventListeners, setupCalibration, setupTestMode, setupReceiveMode, setupUpdater, setupAccount,
    setupAbout, refreshAccount, setupVoiceLock, setupOnboarding, setupDriver, setupSystemMic, setupTray,
    setupKeyboard, restoreSettings, maybeAutoEnable,
  ];
  for (const step of steps) {
    try {
      step();
    } catch (e) {
      // One broken part must not take the rest of the page down with it.
      console.error(e);
    }
  }

  setInterval(refreshAccount, 600000);
}

document.addEventListener('DOMContentLoaded', init);
