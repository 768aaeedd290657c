// ORVENA — the page's whole interface logic.
//
// The page talks to the program only through the bridge object that the
// program injects before this script runs (window.__ORVENA__): named commands
// (invoke), named events (listen), the version and showing the window. Every
// text that comes from outside — device names, advice, server messages,
// e-mail, referral code and link, version — goes into the page as text
// (textContent, option text, input value), never as markup.
//
// Layout of this file: constants and texts; page state; utilities; the
// on/off switch, strength, microphone, settings and meters; calibration and
// the test take; onboarding, account and Voice Lock; driver, system
// microphone, update and receive panels; About; start-up.
(function () {
  'use strict';

  // ---------------------------------------------------------------- texts

  const TEXT = {
    unavailable: 'Interface indisponible : relancez ORVENA.',
    noMic: 'Aucun micro détecté. Branchez un micro puis relancez ORVENA.',
    statusOn: 'Actif : vos interlocuteurs n’entendent que vous, sans le bruit.',
    statusOff: 'ORVENA est coupé. Activez-le avant votre appel.',
    reconnecting: 'Reconnexion automatique…',
    retryAdvice: 'Rebranchez votre micro ou choisissez-en un autre : ORVENA réessaie tout seul.',
    retryAdviceServer: 'ORVENA reprend tout seul dès que le serveur de son revient.',
    trayHintMac: 'Fermer cette fenêtre ne coupe pas ORVENA : il reste dans la barre de menu, en haut de l’écran (◆).',
    trayHintOther: 'Fermer cette fenêtre ne coupe pas ORVENA : il reste parmi les icônes d’état, en haut ou en bas de l’écran (◆).',
    trayHintNoStatusArea:
      'Fermer cette fenêtre ne coupe pas ORVENA : relancez ORVENA pour la rouvrir. Pour le quitter : menu ☰ en haut de la fenêtre, ou Ctrl+Q.',
    copied: 'copié ✓',
    copyFailed: 'sélectionnez et copiez',
    version: 'version ',

    calHintNone: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro et apprend votre voix pour le voice lock.',
    calHintNoneNoVoice: 'À faire une fois (15 s) : ORVENA adapte ses réglages à votre micro.',
    onbCalibHint: 'Lisez un court texte à voix haute : ORVENA s’adapte à votre micro et apprend votre voix.',
    onbCalibHintNoVoice: 'Lisez un court texte à voix haute : ORVENA s’adapte à votre micro.',
    calHintDone: (score) => `Micro réglé (qualité ${score}/100). À refaire si vous changez de micro ou de pièce.`,
    calApply: 'appliquer les optimisations',
    calApplying: 'Application…',
    calApplied: 'Optimisations appliquées ✓',
    testRecording: 'Parlez normalement — enregistrement de 10 secondes…',
    testDone: (secs) => `Enregistrement terminé (${secs} s). Comparez l’original et le nettoyé.`,
    testFailed: 'Échec : ',
    playOriginal: 'Lecture de l’original…',
    playCleaned: 'Lecture du signal nettoyé…',
    playDone: 'Terminé.',
    playFailed: 'Erreur : ',

    noFriends: 'Aucun ami inscrit pour l’instant.',
    vlDownloadHint: 'Atténue les autres voix autour de vous (collègues, télé…). Téléchargement unique de 26 Mo.',
    vlInstall: 'installer',
    vlNotEnrolled: 'Installé. Lancez « régler mon micro » pour que ORVENA apprenne votre voix.',
    vlActive: 'Actif : seule votre voix passe, les autres voix sont atténuées.',
    vlReady: 'Prêt. Activez-le si d’autres personnes parlent autour de vous.',
    vlUnavailable: 'Voice lock indisponible pour le moment.',
    vlDownloading: 'Téléchargement (26 Mo)…',
    vlNotInBuild: 'Non disponible dans cette version.',

    onbCallWithMic: (mic) =>
      `Activez ORVENA (bouton on ou ◆), puis dans Zoom, Teams ou Meet choisissez « ${mic} » comme micro.`,
    callMicHint: (mic) => `Dans Zoom, Teams ou Meet, choisissez « ${mic} » comme micro.`,
    driverUpdateText: 'Nouvelle version du micro ORVENA disponible.',
    driverInstallText: 'Installez le micro ORVENA : il fonctionne avec toutes vos applis d’appel.',
    driverRequired: 'Micro virtuel requis pour vos appels.',
    driverMissing: 'Micro virtuel manquant : réinstallez ORVENA.',
    driverUpdate: 'mettre à jour',
    driverInstall: 'installer',
    driverInstalling: 'installation…',
    driverInstalled: 'Micro virtuel installé — redémarrage…',
    systemMicOn: 'ne plus utiliser ORVENA dans toutes les applis',
    systemMicOff: 'utiliser ORVENA dans toutes les applis',
    systemMicHintOff: 'Pour les applis sans choix de micro : ORVENA devient le micro de l’ordinateur.',
    systemMicHintActive: 'ORVENA est le micro de toutes les applis. Le micro de l’ordinateur revient quand ORVENA est coupé ou quitté.',
    systemMicHintWaiting: 'ORVENA deviendra le micro de toutes les applis dès qu’il sera activé.',
    systemMicHintPending: 'En attente du micro ORVENA : il deviendra le micro de toutes les applis dès qu’il sera disponible.',
    updateAvailable: (version) => `v${version} disponible`,
    updateDownloading: 'Téléchargement…',
    updateFailed: 'Erreur',
    updateButton: 'mettre à jour',
    rxNoCable: 'aucun câble virtuel',
    rxOnHint: 'Nettoyage du son reçu en cours',
    rxOffHint: 'Envoyez le son de l’appel vers un 2e câble virtuel, puis choisissez-le ici',
    rxFailed: 'Erreur : ',
  };

  const STRENGTH_HINTS = {
    auto: 'Recommandé : s’adapte tout seul au bruit autour de vous.',
    low: 'Légère : enlève le plus gênant, garde un peu d’ambiance naturelle.',
    medium: 'Moyenne : bon compromis dans un lieu animé (café, maison).',
    high: 'Forte : supprime tout le bruit (open space, rue, chantier).',
  };

  // Calibration advice that asks the user to act is drawn amber; the words are
  // the backend's own (case-sensitive on purpose: "Rapprochez" starts a sentence).
  const WARNING_WORDS = ['essayez', 'envisagez', 'Rapprochez', 'faible'];

  // The reading text for calibration: one greeting, context, detail and closing.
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
      "Si tout le monde est d'accord, nous pouvons passer au point suivant.",
      'Je propose que nous planifions une session de suivi la semaine prochaine.',
    ],
    words: {
      projet: ['Atlas', 'Horizon', 'Nexus', 'Vanguard', 'Meridian', 'Equinox', 'Zenith', 'Pulse'],
      trimestre: ['premier', 'deuxième', 'troisième', 'quatrième'],
      domaine: ['commerciale', 'technique', 'opérationnelle', 'digitale', 'internationale'],
      phase: ['phase de conception', 'phase de développement', 'mise en production', 'phase pilote'],
      mois: ['janvier', 'février', 'mars', 'avril', 'septembre', 'octobre', 'novembre', 'décembre'],
      client: ['Renault', 'AirFrance', 'BNP Paribas', 'Orange', 'Schneider', 'Capgemini', 'Thales', 'Dassault'],
      equipe: ["l'équipe produit", "l'équipe technique", "l'équipe commerciale", 'la direction'],
      jour: ['lundi', 'mardi', 'mercredi', 'jeudi dernier', 'vendredi'],
      module: ['reporting', 'facturation', 'gestion des accès', 'notifications', 'tableau de bord', 'messagerie'],
      qualite: ['encourageant', 'conforme à nos attentes', 'supérieur aux prévisions', 'très satisfaisant'],
    },
    numbers: {
      pct: [8, 35],
      nb: [3, 12],
      sat: [82, 97],
      delta: [2, 8],
      budget: [120, 850],
      jours: [3, 14],
      jours2: [18, 45],
    },
  };

  const CIRCUMFERENCE = 2 * Math.PI * 54; // score circle, equal to its dash array in style.css

  const SETTINGS_KEY = 'orvena-settings';
  const ONBOARDED_KEY = 'orvena-onboarded';
  const BRIDGE_TRIES = 50;
  const BRIDGE_INTERVAL_MS = 100;
  const METRICS_INTERVAL_MS = 100;
  const ACCOUNT_REFRESH_MS = 10 * 60 * 1000;
  const ERROR_HIDE_MS = 8000;
  const FLASH_MS = 1800;
  const SCORE_DELAY_MS = 50;
  const APPLY_CONFIRM_MS = 500;
  const UPDATE_RETRY_MS = 3000;
  const DOUBLE_PRESS_MS = 400; // GTK's default double-click time

  const IS_MAC = /Mac/.test(navigator.platform || navigator.userAgent || '');

  // ----------------------------------------------------------- page state

  let bridge = null;
  let invoke = null;
  let isEnabled = false;
  let currentStrength = 'auto';
  let errorTimer = null;
  let uiReady = false; // set once the status-item events are wired: from then on, on/off is saved
  let toggling = false; // an on/off flow is running
  let lastReport = null;
  let vlBusy = false;
  let rxEnabled = false;
  let learnsVoice = true; // a calibration also learns the voice (a speaker model is there or offered)
  let calHintReport = null; // the report the calibration hint shows, or null
  const onb = { driver: false, account: false, calib: false };
  let el = null;

  // ------------------------------------------------------------ utilities

  const byId = (id) => document.getElementById(id);
  const show = (node) => node.classList.remove('hidden');
  const hide = (node) => node.classList.add('hidden');
  const isHidden = (node) => node.classList.contains('hidden');
  const isDisplayed = (node) => node.getClientRects().length > 0;

  // A rejected command gives its error text; anything else is turned into text.
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err instanceof Error) return err.message;
    return String(err);
  }

  function showError(err) {
    el.errorBanner.textContent = errorText(err);
    show(el.errorBanner);
    clearTimeout(errorTimer);
    errorTimer = setTimeout(hideError, ERROR_HIDE_MS);
  }

  function hideError() {
    clearTimeout(errorTimer);
    errorTimer = null;
    hide(el.errorBanner);
  }

  function fillSelect(select, names, emptyLabel) {
    select.replaceChildren();
    if (names.length === 0 && emptyLabel) select.add(new Option(emptyLabel, ''));
    else for (const name of names) select.add(new Option(name, name));
    showChoice(select);
  }

  // A select's box shows the chosen option's text in full, wrapped as
  // needed (the select lies transparent over it, see style.css); it follows
  // every change of the choice, by the user or by the script.
  function showChoice(select) {
    const option = select.selectedOptions[0];
    select.parentElement.querySelector('.select-face').textContent = option ? option.text : '';
  }

  function wireSelectFaces() {
    for (const select of [el.micSelect, el.rxSelect]) select.addEventListener('change', () => showChoice(select));
  }

  function deviceNames(list) {
    if (!Array.isArray(list)) return [];
    return list.filter((d) => d && typeof d.name === 'string').map((d) => d.name);
  }

  function loadSettings() {
    try {
      const value = JSON.parse(localStorage.getItem(SETTINGS_KEY));
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch {
      return {};
    }
  }

  function saveSetting(key, value) {
    const settings = loadSettings();
    settings[key] = value;
    try {
      localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    } catch {
      // Storage refused: the page behaves as if nothing was saved.
    }
  }

  function readOnboarded() {
    try {
      return localStorage.getItem(ONBOARDED_KEY) === '1';
    } catch {
      return false;
    }
  }

  function writeOnboarded(done) {
    try {
      localStorage.setItem(ONBOARDED_KEY, done ? '1' : '0');
    } catch {
      // Storage refused: the card simply shows again next time.
    }
  }

  // Subscribes to an event when the bridge offers events; the handler gets the payload.
  function listen(event, handler) {
    if (typeof bridge.listen !== 'function') return;
    try {
      const subscription = bridge.listen(event, (message) => handler(message ? message.payload : undefined));
      if (subscription && typeof subscription.catch === 'function') subscription.catch(() => {});
    } catch {
      // A refused subscription leaves the page without that event.
    }
  }

  function trayReveal() {
    if (typeof bridge.showWindow !== 'function') return;
    Promise.resolve()
      .then(() => bridge.showWindow())
      .catch(() => {});
  }

  async function copyText(text, input) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // The clipboard refused (no permission, window not focused): fall back below.
    }
    if (!input) return false;
    try {
      input.focus();
      input.select();
      return document.execCommand('copy');
    } catch {
      return false;
    }
  }

  // The button's own text is remembered on the first flash and put back 1800 ms
  // after the last one, so a click during a flash never keeps the feedback text.
  const flashes = new Map();
  function flash(button, ok) {
    let pending = flashes.get(button);
    if (!pending) {
      pending = { text: button.textContent, timer: null };
      flashes.set(button, pending);
    }
    clearTimeout(pending.timer);
    button.textContent = ok ? TEXT.copied : TEXT.copyFailed;
    pending.timer = setTimeout(() => {
      button.textContent = pending.text;
      flashes.delete(button);
    }, FLASH_MS);
  }

  function randomInt(low, high) {
    return low + Math.floor(Math.random() * (high - low + 1));
  }

  function pick(list) {
    return list[Math.floor(Math.random() * list.length)];
  }

  // ------------------------------------------- on/off, strength, microphone

  function setEnabledUI(on) {
    isEnabled = on;
    refreshSystemMic();
    el.enableBtn.textContent = on ? 'on' : 'off';
    el.enableBtn.classList.toggle('active', on);
    el.enableBtn.setAttribute('aria-pressed', String(on));
    if (uiReady) saveSetting('wasOn', on);
    el.statusLine.textContent = on ? TEXT.statusOn : TEXT.statusOff;
    el.statusLine.classList.toggle('on', on);
    el.statusLine.classList.remove('warn');
    if (!on) resetMeters();
    invoke('tray_set_state', { on }).catch(() => {});
  }

  async function onEnableClick() {
    if (toggling) return;
    toggling = true;
    const switchingOn = !isEnabled;
    try {
      if (switchingOn) {
        el.enableBtn.textContent = '…';
        await invoke('select_input_device', { name: el.micSelect.value });
        await invoke('start_engine');
        await invoke('set_strength', { strength: currentStrength });
        setEnabledUI(true);
        hideError();
      } else {
        await invoke('stop_engine');
        setEnabledUI(false);
      }
    } catch (err) {
      // No engine may keep running behind an "off" display.
      if (switchingOn) await invoke('stop_engine').catch(() => {});
      setEnabledUI(false);
      showError(err);
      refreshDriver();
      trayReveal(); // the click may have come from the status-item menu with the window hidden
    } finally {
      toggling = false;
    }
  }

  function selectStrengthButton(button) {
    currentStrength = button.dataset.strength;
    el.strengthHint.textContent = STRENGTH_HINTS[currentStrength];
    for (const other of el.strengthButtons) {
      const selected = other === button;
      other.classList.toggle('active', selected);
      other.setAttribute('aria-checked', String(selected));
      other.tabIndex = selected ? 0 : -1;
    }
  }

  function wireStrength() {
    el.strengthButtons.forEach((button, index) => {
      button.addEventListener('click', () => {
        selectStrengthButton(button);
        saveSetting('strength', currentStrength);
        if (isEnabled) invoke('set_strength', { strength: currentStrength }).catch(showError);
      });
      button.addEventListener('keydown', (event) => {
        const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
        if (!step) return;
        event.preventDefault();
        const count = el.strengthButtons.length;
        const next = el.strengthButtons[(index + step + count) % count];
        next.focus();
        next.click();
      });
    });
  }

  function wireMicrophone() {
    el.micSelect.addEventListener('change', () => {
      const name = el.micSelect.value;
      saveSetting('mic', name);
      if (isEnabled) invoke('select_input_device', { name }).catch(showError);
    });
  }

  function restoreSettings() {
    const settings = loadSettings();
    if (typeof settings.mic === 'string') {
      const option = Array.from(el.micSelect.options).find((o) => o.value === settings.mic);
      if (option) el.micSelect.value = option.value;
      showChoice(el.micSelect);
    }
    if (typeof settings.strength === 'string' && Object.hasOwn(STRENGTH_HINTS, settings.strength)) {
      const button = el.strengthButtons.find((b) => b.dataset.strength === settings.strength);
      if (button) selectStrengthButton(button);
    }
  }

  function maybeAutoEnable() {
    if (loadSettings().wasOn === true && !isEnabled) el.enableBtn.click();
  }

  // ---------------------------------------------------------------- meters

  function rmsToDb(rms) {
    if (!(rms >= 1e-10)) return -60; // also catches a missing or non-finite value
    return Math.max(-60, 20 * Math.log10(rms));
  }

  function dbToPercent(db) {
    return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
  }

  function showLevel(fill, label, rms) {
    const db = rmsToDb(rms);
    fill.style.width = `${dbToPercent(db)}%`;
    label.textContent = db > -59 ? `${Math.round(db)} dB` : '--';
  }

  function oneDecimal(value, unit) {
    return Number.isFinite(value) ? `${value.toFixed(1)}${unit}` : '--';
  }

  async function updateMetrics() {
    if (!isEnabled) return;
    let metrics;
    try {
      metrics = await invoke('get_metrics');
    } catch {
      return;
    }
    // A reply that lands after switching off must not repaint the meters at rest.
    if (!isEnabled || !metrics) return;
    showLevel(el.inputMeter, el.inputDb, metrics.input_level_rms);
    showLevel(el.outputMeter, el.outputDb, metrics.output_level_rms);
    // The delay a caller hears, not the processing time of one frame (latency_us).
    el.latency.textContent = oneDecimal(metrics.estimated_latency_ms, ' ms');
    el.cpu.textContent = oneDecimal(metrics.cpu_percent, '%');
  }

  function resetMeters() {
    el.inputMeter.style.width = '0%';
    el.outputMeter.style.width = '0%';
    el.inputDb.textContent = '--';
    el.outputDb.textContent = '--';
    el.latency.textContent = '--';
    el.cpu.textContent = '--';
  }

  // --------------------------------------------- status item and recovery

  // The recovery events only ever describe a running engine. One can arrive
  // after the user switched off (the supervisor read the wanted flag just
  // before it was cleared); showing it then would turn the switch and the
  // status item back on over a stopped engine, so it is dropped.
  function wireTrayAndRecovery() {
    showTrayHint(true);
    listen('tray-shown', (shown) => {
      if (typeof shown === 'boolean') showTrayHint(shown);
    });
    listen('tray-toggle', () => el.enableBtn.click());
    listen('engine-recovering', (payload) => {
      if (!isEnabled) return;
      el.statusLine.textContent = `${messageOf(payload)} ${TEXT.reconnecting}`;
      el.statusLine.classList.remove('on');
      el.statusLine.classList.add('warn');
    });
    listen('engine-recovered', () => {
      if (!isEnabled) return;
      el.statusLine.classList.remove('warn');
      setEnabledUI(true);
    });
    listen('engine-recovery-failed', (payload) => {
      if (!isEnabled) return;
      // The sound server gone with the devices: plugging the microphone in
      // again would change nothing.
      const advice = payload && payload.cause === 'sound-server' ? TEXT.retryAdviceServer : TEXT.retryAdvice;
      el.statusLine.textContent = `${messageOf(payload)} ${advice}`;
      trayReveal();
    });
    setEnabledUI(false);
    uiReady = true;
  }

  // Where a panel shows the status item, the program stays there once the
  // window is closed; where none does ("tray-shown" false: no status area,
  // or its panel went away), nothing on screen shows that ORVENA still runs,
  // and only a new launch brings the window back (the window then offers the
  // status item's menu in a bar at its top, and Ctrl+Q quits).
  function showTrayHint(statusItemShown) {
    if (!statusItemShown) el.trayHint.textContent = TEXT.trayHintNoStatusArea;
    else el.trayHint.textContent = IS_MAC ? TEXT.trayHintMac : TEXT.trayHintOther;
  }

  function messageOf(payload) {
    return payload && payload.message != null ? String(payload.message) : '';
  }

  // ---------------------------------------------------------- calibration

  function getRandomPrompt() {
    const fill = (sentence) =>
      sentence.replace(/\{(\w+)\}/g, (slot, name) => {
        if (Object.hasOwn(PROMPT_GEN.words, name)) return pick(PROMPT_GEN.words[name]);
        const [low, high] = PROMPT_GEN.numbers[name];
        return String(randomInt(low, high));
      });
    return [
      pick(PROMPT_GEN.greetings),
      fill(pick(PROMPT_GEN.contexts)),
      fill(pick(PROMPT_GEN.details)),
      pick(PROMPT_GEN.closings),
    ].join(' ');
  }

  function updateCalHint(report) {
    calHintReport = report;
    if (report) {
      el.calHint.textContent = TEXT.calHintDone(clampScore(report.score));
      el.calibrateBtn.classList.remove('suggested');
      onb.calib = true;
    } else {
      el.calHint.textContent = learnsVoice ? TEXT.calHintNone : TEXT.calHintNoneNoVoice;
      el.calibrateBtn.classList.add('suggested');
      onb.calib = false;
    }
    refreshOnboarding();
  }

  // Calibration learns the voice only with a speaker model. A build that
  // offers none (and has none) says so wherever the page promised it: the
  // calibration hints and the model's credit in About.
  function setLearnsVoice(value) {
    if (value === learnsVoice) return;
    learnsVoice = value;
    el.onbCalibHint.textContent = value ? TEXT.onbCalibHint : TEXT.onbCalibHintNoVoice;
    el.vlCredit.classList.toggle('hidden', !value);
    if (!calHintReport) el.calHint.textContent = value ? TEXT.calHintNone : TEXT.calHintNoneNoVoice;
  }

  function showCalPanel(panel, { openOverlay = true } = {}) {
    for (const node of [el.calRecording, el.calAnalyzing, el.calResults, el.calAppliedMsg]) hide(node);
    show(panel);
    if (openOverlay) openDialog(el.calOverlay);
    // The overlay itself takes the focus, not its first button: a key still
    // held or repeated on the button that opened it must not cancel the run.
    if (!isHidden(el.calOverlay)) keepFocusIn(el.calOverlay);
  }

  function closeCalibration() {
    closeDialog(el.calOverlay, el.calibrateBtn);
  }

  async function startCalibration() {
    el.calProgressBar.style.width = '0%';
    el.calTimer.textContent = '15';
    el.calPrompt.textContent = getRandomPrompt();
    el.calApply.disabled = false;
    el.calApply.textContent = TEXT.calApply;
    showCalPanel(el.calRecording);
    try {
      await invoke('start_calibration', { deviceName: el.micSelect.value });
    } catch (err) {
      showError(err);
      closeCalibration();
    }
  }

  function showReport(report) {
    const score = clampScore(report.score);
    showCalPanel(el.calResults);
    lastReport = report;
    el.calScoreValue.textContent = String(score);
    el.calScoreMini.textContent = String(score);
    updateCalHint(report);
    // The ring starts empty and fills clockwise once the panel is on screen.
    el.calScoreRing.style.strokeDashoffset = String(CIRCUMFERENCE);
    setTimeout(() => {
      el.calScoreRing.style.strokeDashoffset = String(CIRCUMFERENCE * (1 - score / 100));
    }, SCORE_DELAY_MS);
    el.calHw.textContent = String(report.hardware_score);
    el.calEnv.textContent = String(report.environment_score);
    el.calSp.textContent = String(report.speech_score);
    const advice = Array.isArray(report.recommendations) ? report.recommendations : [];
    el.calRecommendations.replaceChildren(
      ...advice.map((text) => {
        const item = document.createElement('li');
        item.textContent = String(text);
        if (WARNING_WORDS.some((word) => item.textContent.includes(word))) item.classList.add('warning');
        return item;
      })
    );
  }

  function clampScore(score) {
    const value = Number(score);
    return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
  }

  function onCalibrationProgress(payload) {
    if (!payload || typeof payload !== 'object') return;
    switch (payload.type) {
      case 'recording': {
        const total = Number(payload.total);
        const elapsed = Number(payload.elapsed);
        if (!(total > 0) || !Number.isFinite(elapsed)) return;
        el.calProgressBar.style.width = `${Math.min(100, Math.max(0, (elapsed / total) * 100))}%`;
        el.calTimer.textContent = String(Math.max(0, Math.ceil(total - elapsed)));
        break;
      }
      case 'analyzing':
        // Closed with "fermer" or Escape, the overlay stays closed until the result.
        showCalPanel(el.calAnalyzing, { openOverlay: false });
        break;
      case 'done':
        if (payload.report && typeof payload.report === 'object') showReport(payload.report);
        break;
      case 'error':
        closeCalibration();
        showError(messageOf(payload));
        break;
      default:
        break; // "cancelled": the page closed the overlay already
    }
  }

  async function wireCalibration() {
    el.calibrateBtn.addEventListener('click', startCalibration);
    el.calRedo.addEventListener('click', startCalibration);
    el.calCancel.addEventListener('click', () => {
      closeCalibration();
      invoke('cancel_calibration').catch(() => {});
    });
    el.calDone.addEventListener('click', closeCalibration);
    el.calApply.addEventListener('click', () => {
      if (!lastReport) return;
      el.calApply.disabled = true;
      el.calApply.textContent = TEXT.calApplying;
      show(el.calAppliedMsg);
      setTimeout(() => {
        el.calApply.textContent = TEXT.calApplied;
      }, APPLY_CONFIRM_MS);
    });
    listen('calibration-progress', onCalibrationProgress);

    let report = null;
    try {
      report = await invoke('get_last_calibration');
    } catch {
      report = null;
    }
    if (report && typeof report === 'object') {
      updateCalHint(report);
      el.calScoreMini.textContent = String(clampScore(report.score));
    } else {
      updateCalHint(null);
    }
  }

  // ---------------------------------------------------------- test take

  function wireTestMode() {
    el.testRecord.addEventListener('click', async () => {
      if (el.testRecord.classList.contains('recording')) return;
      el.testRecord.classList.add('recording');
      el.recDot.style.fill = 'var(--red)';
      el.testStatus.textContent = TEXT.testRecording;
      show(el.testPlayback);
      el.playOriginal.disabled = true;
      el.playCleaned.disabled = true;
      try {
        const result = await invoke('test_record', {
          deviceName: el.micSelect.value,
          durationSecs: 10.0,
          strength: currentStrength,
        });
        el.testStatus.textContent = TEXT.testDone(Number(result && result.duration_secs).toFixed(1));
        el.playOriginal.disabled = false;
        el.playCleaned.disabled = false;
      } catch (err) {
        el.testStatus.textContent = TEXT.testFailed + errorText(err);
      } finally {
        el.testRecord.classList.remove('recording');
        el.recDot.style.fill = '';
      }
    });
    wirePlayback(el.playOriginal, 'test_play_original', TEXT.playOriginal);
    wirePlayback(el.playCleaned, 'test_play_cleaned', TEXT.playCleaned);
  }

  function wirePlayback(button, command, playingText) {
    button.addEventListener('click', async () => {
      if (button.classList.contains('playing')) return;
      button.classList.add('playing');
      el.testStatus.textContent = playingText;
      try {
        await invoke(command);
        el.testStatus.textContent = TEXT.playDone;
      } catch (err) {
        el.testStatus.textContent = TEXT.playFailed + errorText(err);
      } finally {
        button.classList.remove('playing');
      }
    });
  }

  // ----------------------------------------------------------- onboarding

  function refreshOnboarding() {
    if (readOnboarded()) {
      hide(el.onboarding);
      return;
    }
    show(el.onboarding);
    const steps = [
      [el.onbDriver, onb.driver],
      [el.onbAccount, onb.account],
      [el.onbCalib, onb.calib],
      [el.onbCall, false], // using it in calls is never marked done
    ];
    let current = null;
    let done = 0;
    for (const [step, isDone] of steps) {
      step.classList.toggle('done', isDone);
      step.classList.remove('current');
      if (isDone) done += 1;
      else if (!current) current = step;
    }
    current.classList.add('current');
    el.onbCount.textContent = `· ${done}/4`;
  }

  function wireOnboarding() {
    el.onbSkip.addEventListener('click', () => {
      writeOnboarded(true);
      refreshOnboarding();
    });
    el.onbReopen.addEventListener('click', () => {
      writeOnboarded(false);
      refreshOnboarding();
    });
    el.onbCalibBtn.addEventListener('click', () => el.calibrateBtn.click());
    el.onbDoneBtn.addEventListener('click', async () => {
      if (el.onbAutostart.checked) {
        try {
          el.autostartToggle.checked = (await invoke('autostart_set', { enabled: true })) === true;
        } catch {
          // Launch at login stays as it was; the onboarding still ends.
        }
      }
      writeOnboarded(true);
      refreshOnboarding();
    });
    refreshOnboarding();
  }

  async function wireAutostart() {
    el.autostartToggle.addEventListener('change', async () => {
      try {
        el.autostartToggle.checked = (await invoke('autostart_set', { enabled: el.autostartToggle.checked })) === true;
      } catch (err) {
        showError(err);
      }
    });
    try {
      el.autostartToggle.checked = (await invoke('autostart_get')) === true;
    } catch {
      // Unknown: the box stays cleared.
    }
  }

  // -------------------------------------------------------------- account

  function applyAccountStatus(status) {
    const loggedIn = Boolean(status && status.logged_in);
    onb.account = loggedIn;
    refreshOnboarding();
    if (loggedIn) {
      hide(el.accountForm);
      el.accountLine.textContent = status.email == null ? '' : String(status.email);
      show(el.accountInfo);
    } else {
      show(el.accountForm);
      hide(el.accountInfo);
      hide(el.invitePanel);
    }
  }

  async function refreshAccount() {
    try {
      applyAccountStatus(await invoke('account_status'));
    } catch {
      // The display stays as it was until the next refresh.
    }
  }

  async function submit(command) {
    hide(el.accountError);
    const args = { email: el.accountEmail.value.trim(), password: el.accountPassword.value };
    if (command === 'account_register') args.referral = el.accountRef.value.trim() || null;
    try {
      const status = await invoke(command, args);
      el.accountPassword.value = '';
      applyAccountStatus(status);
    } catch (err) {
      el.accountError.textContent = errorText(err);
      show(el.accountError);
    }
  }

  async function signOut() {
    if (isEnabled) {
      await invoke('stop_engine').catch(() => {});
      setEnabledUI(false);
    }
    try {
      applyAccountStatus(await invoke('account_logout'));
    } catch (err) {
      showError(err);
    }
  }

  function friendsText(referred) {
    const count = Number(referred);
    if (!(count > 0)) return TEXT.noFriends;
    const plural = count > 1 ? 's' : '';
    return `${count} ami${plural} inscrit${plural} avec votre code.`;
  }

  async function toggleInvitePanel() {
    if (!isHidden(el.invitePanel)) {
      hide(el.invitePanel);
      return;
    }
    try {
      const referral = (await invoke('account_referral')) || {};
      el.inviteCode.textContent = referral.code == null ? '—' : String(referral.code);
      el.inviteLink.value = referral.link == null ? '' : String(referral.link);
      el.inviteCount.textContent = friendsText(referral.referred);
      show(el.invitePanel);
    } catch (err) {
      showError(err);
    }
  }

  function wireAccount() {
    el.accountForm.addEventListener('submit', (event) => event.preventDefault());
    el.accountLoginBtn.addEventListener('click', () => submit('account_login'));
    el.accountRegisterBtn.addEventListener('click', () => submit('account_register'));
    el.accountPassword.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      submit('account_login');
    });
    el.accountLogoutBtn.addEventListener('click', signOut);
    el.inviteBtn.addEventListener('click', toggleInvitePanel);
    el.inviteCopyCode.addEventListener('click', async () => {
      flash(el.inviteCopyCode, await copyText(el.inviteCode.textContent));
    });
    el.inviteCopyLink.addEventListener('click', async () => {
      flash(el.inviteCopyLink, await copyText(el.inviteLink.value, el.inviteLink));
    });
  }

  // ----------------------------------------------------------- Voice Lock

  async function refreshVoiceLock() {
    if (vlBusy) return;
    let status;
    try {
      status = await invoke('voicelock_status');
    } catch {
      if (vlBusy) return;
      el.vlHint.textContent = TEXT.vlUnavailable;
      el.vlToggle.disabled = true;
      return;
    }
    if (vlBusy || !status) return; // a download started meanwhile: its end redraws
    const button = el.vlToggle;
    button.disabled = false;
    // A build that pins no speaker model has none to download.
    const offered = Boolean(status.model_present) || status.model_downloadable !== false;
    setLearnsVoice(offered);
    button.classList.toggle('hidden', !offered);
    if (!offered) {
      el.vlHint.textContent = TEXT.vlNotInBuild;
      setVoiceLockButton('noop', 'off', false);
      button.disabled = true;
    } else if (!status.model_present) {
      el.vlHint.textContent = TEXT.vlDownloadHint;
      setVoiceLockButton('download', TEXT.vlInstall, false);
    } else if (!status.enrolled) {
      el.vlHint.textContent = TEXT.vlNotEnrolled;
      setVoiceLockButton('noop', 'off', false);
      button.disabled = true;
    } else {
      const on = Boolean(status.enabled);
      el.vlHint.textContent = on ? TEXT.vlActive : TEXT.vlReady;
      setVoiceLockButton('toggle', on ? 'on' : 'off', on);
    }
  }

  function setVoiceLockButton(mode, text, on) {
    const button = el.vlToggle;
    button.dataset.mode = mode;
    button.dataset.on = on ? '1' : '';
    button.textContent = text;
    button.classList.toggle('active', on);
    button.setAttribute('aria-pressed', String(on));
  }

  async function onVoiceLockClick() {
    if (vlBusy) return;
    const mode = el.vlToggle.dataset.mode;
    if (mode === 'download') {
      vlBusy = true;
      el.vlToggle.disabled = true;
      el.vlToggle.textContent = '…';
      el.vlHint.textContent = TEXT.vlDownloading;
      try {
        await invoke('voicelock_download_model');
      } catch (err) {
        showError(err);
      }
    } else if (mode === 'toggle') {
      try {
        await invoke('voicelock_set_enabled', { enabled: el.vlToggle.dataset.on !== '1' });
      } catch (err) {
        showError(err);
      }
    } else {
      return;
    }
    vlBusy = false;
    refreshVoiceLock();
  }

  function wireVoiceLock() {
    // The hint keeps the height of its tallest text so far: a shorter one
    // (the download starting, say) moves nothing. Scrolled to its end, the
    // column would otherwise pull everything above the hint down by the
    // lines lost.
    new ResizeObserver(() => {
      el.vlHint.style.minHeight = `${el.vlHint.getBoundingClientRect().height}px`;
    }).observe(el.vlHint);
    el.vlToggle.addEventListener('click', onVoiceLockClick);
    listen('voicelock-enrolled', () => refreshVoiceLock());
    refreshVoiceLock();
  }

  // --------------------------------------------------------------- driver

  async function refreshDriver() {
    let status;
    try {
      status = await invoke('virtual_driver_status');
    } catch {
      return;
    }
    if (!status || typeof status !== 'object') return;
    const micName = status.mic_name == null ? '' : String(status.mic_name);
    onb.driver = Boolean(status.device);
    if (onb.driver) el.onbCallText.textContent = TEXT.onbCallWithMic(micName);
    refreshOnboarding();

    if (status.device) {
      el.callMicHint.textContent = TEXT.callMicHint(micName);
      show(el.callMicHint);
      if (status.upgrade == null) {
        hide(el.driverBanner);
        return;
      }
      const update = status.upgrade === 'update';
      el.driverText.textContent = update ? TEXT.driverUpdateText : TEXT.driverInstallText;
      el.driverBtn.textContent = update ? TEXT.driverUpdate : TEXT.driverInstall;
      show(el.driverBtn);
      show(el.driverBanner);
    } else {
      hide(el.callMicHint);
      el.driverText.textContent = status.can_install ? TEXT.driverRequired : TEXT.driverMissing;
      el.driverBtn.classList.toggle('hidden', !status.can_install);
      show(el.driverBanner);
    }
  }

  function wireDriver() {
    el.driverBtn.addEventListener('click', async () => {
      el.driverBtn.disabled = true;
      el.driverBtn.textContent = TEXT.driverInstalling;
      try {
        await invoke('install_virtual_driver');
        // The program restarts itself to see the new device: the button stays disabled.
        hideError();
        el.driverText.textContent = TEXT.driverInstalled;
      } catch (err) {
        showError(err);
        el.driverBtn.disabled = false;
        el.driverBtn.textContent = TEXT.driverInstall;
        refreshDriver();
      }
    });
    refreshDriver();
  }

  // ------------------------------------------------------ system microphone

  function renderSystemMic(status) {
    if (!status || typeof status !== 'object') return;
    el.systemMicRow.classList.toggle('hidden', !status.supported);
    const enabled = Boolean(status.enabled);
    el.systemMicBtn.setAttribute('aria-pressed', String(enabled));
    el.systemMicBtn.textContent = enabled ? TEXT.systemMicOn : TEXT.systemMicOff;
    if (!enabled) el.systemMicHint.textContent = TEXT.systemMicHintOff;
    else if (status.active) el.systemMicHint.textContent = TEXT.systemMicHintActive;
    // On, and still not the default: "ORVENA Microphone" is not in the sound
    // server for now (the desktop took it away, the server restarts, another
    // program holds it); the program makes the switch once it is back.
    else el.systemMicHint.textContent = isEnabled ? TEXT.systemMicHintPending : TEXT.systemMicHintWaiting;
  }

  async function refreshSystemMic() {
    try {
      renderSystemMic(await invoke('system_mic_status'));
    } catch {
      // The row stays as it was.
    }
  }

  function wireSystemMic() {
    // The program tells when "ORVENA Microphone" left the sound server or is
    // back, and so whether the switch holds.
    listen('system-mic-changed', renderSystemMic);
    el.systemMicBtn.addEventListener('click', async () => {
      const requested = el.systemMicBtn.getAttribute('aria-pressed') !== 'true';
      el.systemMicBtn.disabled = true;
      try {
        renderSystemMic(await invoke('system_mic_set', { enabled: requested }));
        hideError();
        // Asking for the switch means using the noise reduction: switch it on too.
        if (requested && !isEnabled) el.enableBtn.click();
      } catch (err) {
        showError(err);
      } finally {
        el.systemMicBtn.disabled = false;
      }
    });
  }

  // --------------------------------------------------------------- update

  function wireUpdateBanner() {
    listen('update-available', (payload) => {
      const version = payload && payload.version != null ? String(payload.version) : '';
      el.updateText.textContent = TEXT.updateAvailable(version);
      show(el.updateBanner);
    });
    el.updateBtn.addEventListener('click', async () => {
      el.updateBtn.disabled = true;
      el.updateBtn.textContent = TEXT.updateDownloading;
      try {
        await invoke('install_update');
        // Success restarts the program: nothing more to show.
      } catch {
        el.updateBtn.textContent = TEXT.updateFailed;
        setTimeout(() => {
          el.updateBtn.disabled = false;
          el.updateBtn.textContent = TEXT.updateButton;
        }, UPDATE_RETRY_MS);
      }
    });
  }

  // -------------------------------------------------------------- receive

  async function wireReceive() {
    el.rxToggle.addEventListener('click', async () => {
      try {
        if (!rxEnabled) {
          const inputDevice = el.rxSelect.value;
          if (!inputDevice) return;
          await invoke('start_receive', { inputDevice });
          rxEnabled = true;
        } else {
          await invoke('stop_receive');
          rxEnabled = false;
        }
        el.rxToggle.textContent = rxEnabled ? 'on' : 'off';
        el.rxToggle.classList.toggle('active', rxEnabled);
        el.rxHint.textContent = rxEnabled ? TEXT.rxOnHint : TEXT.rxOffHint;
      } catch (err) {
        el.rxHint.textContent = TEXT.rxFailed + errorText(err);
      }
    });
    try {
      const names = deviceNames(await invoke('list_virtual_input_devices'));
      fillSelect(el.rxSelect, names, TEXT.rxNoCable);
      el.rxToggle.disabled = names.length === 0;
    } catch {
      // No list: the toggle does nothing without a selected cable.
    }
  }

  // -------------------------------------------------------------- dialogs

  // The About and calibration overlays are modal. While one shows, the
  // column behind it is inert (no focus, key or click reaches it), Tab and
  // Shift+Tab cycle through the dialog's displayed, enabled buttons, and
  // Escape closes it from anywhere; on closing, the focus goes back to the
  // control that had it when the dialog opened. The calibration overlay lies
  // over About when both show (it comes later in the document).
  const openers = new Map();

  function topDialog() {
    if (!isHidden(el.calOverlay)) return el.calOverlay;
    if (!isHidden(el.aboutOverlay)) return el.aboutOverlay;
    return null;
  }

  function openDialog(overlay) {
    if (isHidden(overlay)) openers.set(overlay, document.activeElement);
    show(overlay);
    el.main.inert = true;
  }

  function closeDialog(overlay, fallback) {
    if (isHidden(overlay)) return;
    hide(overlay);
    dropEchoesOf(pressKey);
    const opener = openers.get(overlay);
    openers.delete(overlay);
    const below = topDialog();
    el.main.inert = below !== null;
    if (canTakeFocus(opener) && (!below || below.contains(opener))) opener.focus();
    else if (below) keepFocusIn(below);
    else fallback.focus();
  }

  function canTakeFocus(node) {
    if (!(node instanceof HTMLElement) || node === document.body) return false;
    return node.isConnected && isDisplayed(node) && !node.disabled;
  }

  // A dialog holds the focus on one of its displayed elements, or on itself.
  function keepFocusIn(overlay) {
    const active = document.activeElement;
    if (active && overlay.contains(active) && isDisplayed(active)) return;
    overlay.focus({ preventScroll: true });
  }

  // A dialog closed by Enter or Space gives the focus back to its opener. The
  // same key pressed again at once (a double press) or still held
  // (auto-repeat) is the end of that one press, not a new one: it is
  // dropped, so that a double Enter on "annuler" does not start a new
  // calibration on "régler mon micro". A press that comes later than the
  // desktop's double-click time is the user's own.
  let pressKey = null; // Enter or Space whose event is being handled, default action included
  let heldPressKey = null; // Enter or Space while it is down
  let echoKey = null; // the key whose repeats and quick second press are dropped
  let echoTimer = null;
  // A key's default action (Space clicks on its release) runs after every
  // listener; a message turn comes after it.
  const pressDone = new MessageChannel();
  pressDone.port1.onmessage = () => {
    pressKey = null;
  };

  const isPressKey = (key) => key === 'Enter' || key === ' ';

  function dropEchoesOf(key) {
    if (!key) return;
    echoKey = key;
    clearTimeout(echoTimer);
    echoTimer = setTimeout(() => {
      echoTimer = null;
      if (heldPressKey !== echoKey) echoKey = null;
    }, DOUBLE_PRESS_MS);
  }

  function onPressKey(event) {
    if (!isPressKey(event.key)) return;
    pressKey = event.key;
    pressDone.port2.postMessage(null);
    if (event.type === 'keyup') {
      if (event.key === heldPressKey) heldPressKey = null;
      if (event.key === echoKey && echoTimer === null) echoKey = null;
      return;
    }
    heldPressKey = event.key;
    if (event.key !== echoKey || (!event.repeat && echoTimer === null)) return;
    event.preventDefault();
    event.stopPropagation();
  }

  // WebKitGTK gives Shift+Tab the key value "Unidentified" (GTK's key there is
  // ISO_Left_Tab); the key's place on the keyboard still says Tab.
  function isTab(event) {
    return event.key === 'Tab' || event.code === 'Tab';
  }

  function dialogButtons(overlay) {
    return Array.from(overlay.querySelectorAll('button')).filter((button) => isDisplayed(button) && !button.disabled);
  }

  function onDialogKey(event) {
    const dialog = topDialog();
    if (!dialog) return;
    if (event.key === 'Escape') {
      if (dialog === el.aboutOverlay) closeAbout();
      // Cancelling is Escape's meaning while recording; otherwise it closes,
      // and a run still analysing goes on (its result opens the overlay again).
      else (isDisplayed(el.calCancel) ? el.calCancel : el.calDone).click();
      return;
    }
    if (!isTab(event)) return;
    event.preventDefault();
    const buttons = dialogButtons(dialog);
    if (buttons.length === 0) {
      dialog.focus({ preventScroll: true });
      return;
    }
    const at = buttons.indexOf(document.activeElement);
    const step = event.shiftKey ? -1 : 1;
    let next;
    if (at >= 0) next = buttons[(at + step + buttons.length) % buttons.length];
    else next = event.shiftKey ? buttons[buttons.length - 1] : buttons[0];
    next.focus();
  }

  // ---------------------------------------------------------------- About

  function openAbout() {
    openDialog(el.aboutOverlay);
    // The close button sits at the end: focus it without scrolling the head out of view.
    el.aboutOverlay.scrollTop = 0;
    if (topDialog() === el.aboutOverlay) el.aboutClose.focus({ preventScroll: true });
    if (typeof bridge.getVersion !== 'function') return;
    Promise.resolve()
      .then(() => bridge.getVersion())
      .then((version) => {
        el.aboutVersion.textContent = TEXT.version + String(version);
      })
      .catch(() => {});
  }

  function closeAbout() {
    closeDialog(el.aboutOverlay, el.aboutBtn);
  }

  function wireAbout() {
    el.aboutBtn.addEventListener('click', openAbout);
    el.aboutClose.addEventListener('click', closeAbout);
    listen('show-about', openAbout);
  }

  // ------------------------------------------------------------- start-up

  function waitForBridge() {
    return new Promise((resolve) => {
      let tries = 0;
      const check = () => {
        const candidate = window.__ORVENA__;
        if (candidate && typeof candidate.invoke === 'function') {
          resolve(candidate);
          return;
        }
        tries += 1;
        if (tries >= BRIDGE_TRIES) resolve(null);
        else setTimeout(check, BRIDGE_INTERVAL_MS);
      };
      check();
    });
  }

  function showUnavailable() {
    const message = document.createElement('p');
    message.textContent = TEXT.unavailable;
    message.style.color = '#ef4444';
    message.style.padding = '24px';
    message.style.fontFamily = 'system-ui';
    document.body.replaceChildren(message);
  }

  function lookUpElements() {
    return {
      main: byId('app-main'),
      enableBtn: byId('enable-btn'),
      statusLine: byId('status-line'),
      trayHint: byId('tray-hint'),
      errorBanner: byId('error-banner'),
      micSelect: byId('mic-select'),
      callMicHint: byId('call-mic-hint'),
      strengthButtons: Array.from(document.querySelectorAll('[data-strength]')),
      strengthHint: byId('strength-hint'),
      inputMeter: byId('input-meter'),
      inputDb: byId('input-db'),
      outputMeter: byId('output-meter'),
      outputDb: byId('output-db'),
      latency: byId('latency'),
      cpu: byId('cpu'),

      onboarding: byId('onboarding'),
      onbCount: byId('onb-count'),
      onbSkip: byId('onb-skip'),
      onbDriver: byId('onb-driver'),
      onbAccount: byId('onb-account'),
      onbCalib: byId('onb-calib'),
      onbCall: byId('onb-call'),
      onbCallText: byId('onb-call-text'),
      onbCalibBtn: byId('onb-calib-btn'),
      onbAutostart: byId('onb-autostart'),
      onbDoneBtn: byId('onb-done-btn'),
      onbReopen: byId('onb-reopen'),
      autostartToggle: byId('autostart-toggle'),

      updateBanner: byId('update-banner'),
      updateText: byId('update-text'),
      updateBtn: byId('update-btn'),
      driverBanner: byId('driver-banner'),
      driverText: byId('driver-text'),
      driverBtn: byId('driver-btn'),
      systemMicRow: byId('system-mic-row'),
      systemMicBtn: byId('system-mic-btn'),
      systemMicHint: byId('system-mic-hint'),
      rxSelect: byId('rx-device-select'),
      rxToggle: byId('rx-toggle'),
      rxHint: byId('rx-hint'),

      accountForm: byId('account-form'),
      accountEmail: byId('account-email'),
      accountPassword: byId('account-password'),
      accountRef: byId('account-ref'),
      accountLoginBtn: byId('account-login-btn'),
      accountRegisterBtn: byId('account-register-btn'),
      accountError: byId('account-error'),
      accountInfo: byId('account-info'),
      accountLine: byId('account-line'),
      inviteBtn: byId('invite-btn'),
      accountLogoutBtn: byId('account-logout-btn'),
      invitePanel: byId('invite-panel'),
      inviteCode: byId('invite-code'),
      inviteCopyCode: byId('invite-copy-code'),
      inviteLink: byId('invite-link'),
      inviteCopyLink: byId('invite-copy-link'),
      inviteCount: byId('invite-count'),

      vlHint: byId('vl-hint'),
      vlToggle: byId('vl-toggle'),
      vlCredit: byId('vl-credit'),
      onbCalibHint: document.querySelector('#onb-calib .onb-hint'),

      calibrateBtn: byId('calibrate-btn'),
      calHint: byId('cal-hint'),
      calScoreMini: byId('cal-score-mini'),
      testRecord: byId('test-record'),
      recDot: document.querySelector('#test-record .rec-dot'),
      testPlayback: byId('test-playback'),
      playOriginal: byId('test-play-original'),
      playCleaned: byId('test-play-cleaned'),
      testStatus: byId('test-status'),

      calOverlay: byId('calibration-overlay'),
      calRecording: byId('cal-recording'),
      calAnalyzing: byId('cal-analyzing'),
      calResults: byId('cal-results'),
      calTimer: byId('cal-timer'),
      calCancel: byId('cal-cancel'),
      calPrompt: byId('cal-prompt'),
      calProgressBar: byId('cal-progress-bar'),
      calScoreRing: byId('cal-score-ring'),
      calScoreValue: byId('cal-score-value'),
      calHw: byId('cal-hw'),
      calEnv: byId('cal-env'),
      calSp: byId('cal-sp'),
      calRecommendations: byId('cal-recommendations'),
      calAppliedMsg: byId('cal-applied-msg'),
      calApply: byId('cal-apply'),
      calRedo: byId('cal-redo'),
      calDone: byId('cal-done'),

      aboutBtn: byId('about-btn'),
      aboutOverlay: byId('about-overlay'),
      aboutVersion: byId('about-version'),
      aboutClose: byId('about-close'),
    };
  }

  async function loadInputDevices() {
    try {
      const names = deviceNames(await invoke('list_input_devices'));
      if (names.length === 0) showError(TEXT.noMic);
      fillSelect(el.micSelect, names);
    } catch (err) {
      showError(err);
    }
  }

  async function init() {
    bridge = await waitForBridge();
    if (!bridge) {
      showUnavailable();
      return;
    }
    // Always a promise, even from a bridge that throws or answers plainly.
    invoke = (command, args = {}) => {
      try {
        return Promise.resolve(bridge.invoke(command, args));
      } catch (err) {
        return Promise.reject(err);
      }
    };
    el = lookUpElements();
    // The banner lies over the column: a click on it only puts it away.
    el.errorBanner.addEventListener('click', hideError);

    await loadInputDevices();
    setInterval(updateMetrics, METRICS_INTERVAL_MS);

    // Each feature starts its own calls without waiting for them.
    wireSelectFaces();
    el.enableBtn.addEventListener('click', onEnableClick);
    wireStrength();
    wireMicrophone();
    wireCalibration();
    wireTestMode();
    wireReceive();
    wireUpdateBanner();
    wireAccount();
    wireAbout();
    refreshAccount();
    wireVoiceLock();
    wireOnboarding();
    wireAutostart();
    wireDriver();
    wireSystemMic();
    wireTrayAndRecovery();
    document.addEventListener('keydown', onPressKey, true);
    document.addEventListener('keyup', onPressKey, true);
    document.addEventListener('keydown', onDialogKey);
    restoreSettings();
    maybeAutoEnable();

    setInterval(refreshAccount, ACCOUNT_REFRESH_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
