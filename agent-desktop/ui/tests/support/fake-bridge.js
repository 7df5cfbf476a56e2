// A stand-in for the shell's page bridge, run in the page before its own scripts (never
// bundled). It answers from `window.__FAKE_BRIDGE_CONFIG__.answers` (command or "listen:event" to
// {resolve}, {reject} or {pending}), records every call in order, and lets a test send events.
(function () {
  'use strict';
  var config = window.__FAKE_BRIDGE_CONFIG__ || {};
  var answers = {
    desktop_platform: { resolve: 'windows' },
    get_locale: { resolve: { locale: 'vi', explicit: false } },
    set_locale: { resolve: null },
    runtime_version: { resolve: { base_version: '1.0.0', patch_version: 0, display_version: '1.0.0' } },
    runtime_instances: {
      resolve: {
        runtime_installed: true, runtime_version: '1.0.0', instances: [], initializing: false,
        initialization_progress: 100, initialization_message: '', initialization_error: null
      }
    }
  };
  Object.keys(config.answers || {}).forEach(function (name) { answers[name] = config.answers[name]; });
  var control = {
    answers: answers,
    calls: [],
    listeners: {},
    maximized: !!config.maximized,
    clipboard: config.clipboard === undefined ? null : config.clipboard
  };

  function record(kind, name, args) {
    control.calls.push({ kind: kind, name: name, args: args === undefined ? null : args });
  }

  function answer(key) {
    var entry = control.answers[key];
    if (!entry) return Promise.reject('Command ' + key + ' not found');
    if (entry.pending) return new Promise(function () {});
    if (Object.prototype.hasOwnProperty.call(entry, 'reject')) return Promise.reject(entry.reject);
    return Promise.resolve(entry.resolve);
  }

  function listen(event, handler) {
    record('listen', event);
    var refusal = control.answers['listen:' + event];
    if (refusal) return answer('listen:' + event);
    var list = control.listeners[event] || (control.listeners[event] = []);
    list.push(handler);
    return Promise.resolve(function unlisten() {
      record('unlisten', event);
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    });
  }

  function windowCall(name, run) {
    return function () {
      record('window', name);
      var refusal = control.answers['window:' + name];
      if (refusal) return answer('window:' + name);
      return Promise.resolve(run ? run() : null);
    };
  }

  control.emit = function (event, payload) {
    (control.listeners[event] || []).slice().forEach(function (handler) {
      handler({ event: event, payload: payload });
    });
  };

  var api = {
    invoke: function (command, args) {
      record('invoke', command, args);
      return answer(command);
    },
    listen: listen,
    window: Object.freeze({
      minimize: windowCall('minimize'),
      toggleMaximize: windowCall('toggleMaximize', function () { control.maximized = !control.maximized; return null; }),
      close: windowCall('close'),
      startDragging: windowCall('startDragging'),
      isMaximized: windowCall('isMaximized', function () { return control.maximized; }),
      onResized: function (handler) { return listen('window:resized', handler); }
    }),
    clipboard: Object.freeze({
      readText: function () { record('clipboard', 'readText'); return Promise.resolve(control.clipboard); },
      writeText: function (text) { record('clipboard', 'writeText'); control.clipboard = String(text); return Promise.resolve(null); }
    })
  };
  Object.defineProperty(window, '__VANDRELIX__', { value: Object.freeze(api) });
  window.__fakeBridge = control;
})();
