// The fake back end: the bridge object that the program injects into its page, with scriptable
// replies, recorded calls and events emitted on request. Runs in the page before any of its
// scripts (a Playwright init script); the test drives it through window.__fake.
(function (config) {
  'use strict';
  config = config || {};

  const DEFAULT_REPLIES = {
    list_input_devices: { value: [{ name: 'Test Microphone' }, { name: 'USB Headset' }] },
    list_virtual_input_devices: { value: [{ name: 'CABLE-B Output' }] },
    autostart_get: { value: false },
    autostart_set: { echo: 'enabled' },
    get_last_calibration: { value: null },
    voicelock_status: { value: { model_present: false, enrolled: false, enabled: false, similarity: 0 } },
    account_status: { value: { logged_in: false, email: null } },
    virtual_driver_status: {
      value: { device: 'CABLE Input', can_install: false, mic_name: 'NUVELA Microphone', upgrade: null },
    },
    system_mic_status: { value: { supported: false, enabled: false, active: false } },
    system_mic_set: { error: 'Option disponible sur Mac uniquement.' },
    install_virtual_driver: { error: 'Réinstallez NUVELA : son installeur inclut le micro virtuel.' },
    get_metrics: {
      value: {
        input_level_rms: 0, output_level_rms: 0, latency_us: 0, cpu_percent: 0, dropped_frames: 0,
        estimated_latency_ms: 0, output_underruns: 0, input_overruns: 0, latency_trims: 0, drift_ppm: 0,
        input_sample_rate: 48000, output_sample_rate: 48000,
      },
    },
  };

  const fake = {
    calls: [],
    replies: Object.assign({}, DEFAULT_REPLIES, config.replies || {}),
    held: [],
    listeners: {},
    pending: {},
    violations: [],
    set(cmd, outcome) {
      this.replies[cmd] = outcome;
    },
    // Names of the commands called, in order, optionally only those given.
    names(only) {
      return this.calls.map((c) => c.cmd).filter((n) => !only || only.includes(n));
    },
    argsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    // Settles the oldest held call of cmd with { value } or { error }.
    release(cmd, outcome) {
      const i = this.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error('no held call of ' + cmd);
      const [h] = this.held.splice(i, 1);
      settle(h, outcome || { value: null });
    },
    heldCount(cmd) {
      return this.held.filter((h) => h.cmd === cmd).length;
    },
    emit(name, payload) {
      const handlers = this.listeners[name] || [];
      if (handlers.length === 0 && name === 'update-available') {
        // The bridge keeps the last update offer for the first listener.
        this.pending[name] = payload === undefined ? null : payload;
        return 0;
      }
      for (const h of handlers) h({ event: name, payload: payload === undefined ? null : payload });
      return handlers.length;
    },
    windowShows: 0,
    versionQueries: 0,
  };

  function settle(h, outcome) {
    if (outcome.error !== undefined) h.reject(outcome.error);
    else h.resolve(outcome.value === undefined ? null : JSON.parse(JSON.stringify(outcome.value)));
  }

  function invoke(cmd, args) {
    fake.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    return new Promise((resolve, reject) => {
      const outcome = fake.replies[cmd] || { value: null };
      const h = { cmd, resolve, reject };
      if (outcome.hold) fake.held.push(h);
      else if (outcome.echo) resolve(args[outcome.echo]);
      else settle(h, outcome);
    });
  }

  const bridge = {
    core: { invoke },
    window: {
      getCurrentWindow() {
        return {
          show() {
            fake.windowShows++;
            return Promise.resolve();
          },
        };
      },
    },
    app: {
      getVersion() {
        fake.versionQueries++;
        return config.versionFails ? Promise.reject('version unavailable') : Promise.resolve('0.3.3');
      },
    },
  };
  if (!config.noEvents) {
    bridge.event = {
      listen(name, handler) {
        (fake.listeners[name] = fake.listeners[name] || []).push(handler);
        if (Object.prototype.hasOwnProperty.call(fake.pending, name)) {
          const payload = fake.pending[name];
          delete fake.pending[name];
          Promise.resolve().then(() => handler({ event: name, payload }));
        }
        return Promise.resolve(() => {});
      },
    };
  }

  if (config.clipboardRefuses) {
    Object.defineProperty(Navigator.prototype, 'clipboard', {
      configurable: true,
      get() {
        return { writeText: () => Promise.reject(new DOMException('refused', 'NotAllowedError')) };
      },
    });
  }
  if (config.copyCommandFails) {
    Document.prototype.execCommand = function () {
      return false;
    };
  }

  // Each test starts from the storage it seeds; a reload within the test keeps what the page wrote.
  if (sessionStorage.getItem('__run') !== String(config.run)) {
    sessionStorage.setItem('__run', String(config.run));
    localStorage.clear();
    for (const [k, v] of Object.entries(config.storage || {})) localStorage.setItem(k, v);
  }

  if (config.storageBroken) {
    Storage.prototype.getItem = () => { throw new DOMException('denied', 'SecurityError'); };
    Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
  }

  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });

  window.__fake = fake;
  if (config.apiNever) return;
  if (config.apiDelayMs) setTimeout(() => (window.__NUVELA__ = bridge), config.apiDelayMs);
  else window.__NUVELA__ = bridge;
})(JSON.parse(new URLSearchParams(location.search).get('fake') || '{}'));
