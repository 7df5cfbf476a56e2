// A stand-in for the shell's page bridge, run in the page before its own scripts (never
// bundled). It answers from `window.__FAKE_BRIDGE_CONFIG__.answers` (command or "listen:event" to
// {resolve}, {reject}, {pending} or {hold}), records every call in order, and lets a test send
// events. A held call waits until the test settles it with `release` or `fail`, oldest first.
// With `__FAKE_BRIDGE_CONFIG__.agent` it acts as a small agent (see makeAgent) for every command
// the answers do not name.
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
  var explicit = config.answers || {};
  var control = {
    answers: answers,
    calls: [],
    listeners: {},
    maximized: !!config.maximized,
    clipboard: config.clipboard === undefined ? null : config.clipboard,
    held: []
  };

  function record(kind, name, args) {
    control.calls.push({ kind: kind, name: name, args: args === undefined ? null : args });
  }

  function answer(key) {
    var entry = control.answers[key];
    if (!entry) return Promise.reject('Command ' + key + ' not found');
    if (entry.pending) return new Promise(function () {});
    if (entry.hold) {
      return new Promise(function (resolve, reject) {
        control.held.push({ name: key, resolve: resolve, reject: reject });
      });
    }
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

  function settleHeld(name, settle) {
    var at = control.held.findIndex(function (call) { return call.name === name; });
    if (at < 0) throw new Error('no held call of ' + name);
    settle(control.held.splice(at, 1)[0]);
  }
  control.release = function (name, value) { settleHeld(name, function (call) { call.resolve(value); }); };
  control.fail = function (name, error) { settleHeld(name, function (call) { call.reject(error); }); };
  control.heldNames = function () { return control.held.map(function (call) { return call.name; }); };

  // Instances whose phase moves on after `delayMs`, an initialisation of `initMs`, and an update
  // server offering `offer`, whose downloads report progress in steps before they answer.
  function makeAgent(spec) {
    var delay = spec.delayMs || 400;
    var started = Date.now();
    var initMs = spec.initMs || 0;
    var instances = (spec.instances || []).map(function (v) { return Object.assign({}, v); });
    var version = '1.0.0';
    var copy = function (v) { return Object.assign({}, v); };
    var find = function (id) {
      var found = instances.filter(function (v) { return v.instance_id === id; })[0];
      if (!found) throw 'zarn-msg:' + JSON.stringify({ key: 'agent.instance.notFound', params: { name: id } });
      return found;
    };
    var move = function (id, now, then) {
      var view = find(id);
      view.phase = now;
      setTimeout(function () { view.phase = then; view.desired_running = then === 'running'; }, delay);
      return copy(view);
    };
    var download = function (steps, answerValue) {
      return new Promise(function (resolve) {
        var step = 0;
        var total = 48 * 1024 * 1024;
        (function next() {
          var percent = Math.min(100, step * 25);
          control.emit('runtime-update-progress', {
            message: 'zarn-msg:{"key":"agent.update.progress.downloading"}', percent: percent,
            received: Math.round(total * percent / 100), total: total
          });
          step += 1;
          if (percent >= 100) setTimeout(function () { resolve(answerValue()); }, delay / 4);
          else setTimeout(next, delay / 4);
        })();
      });
    };
    return {
      runtime_instances: function () {
        var elapsed = Date.now() - started;
        var initializing = elapsed < initMs;
        return {
          runtime_installed: true, runtime_version: version, instances: instances.map(copy), initializing: initializing,
          initialization_progress: initializing ? Math.round(8 + 80 * elapsed / initMs) : 100,
          initialization_message: initializing ? 'zarn-msg:{"key":"agent.init.checking"}' : 'zarn-msg:{"key":"agent.init.ready"}',
          initialization_error: null
        };
      },
      runtime_version: function () { return { base_version: '1.0.0', patch_version: 0, display_version: version }; },
      create_runtime_instance: function (args) {
        var n = 1;
        while (instances.some(function (v) { return v.instance_id === 'VX-' + n; })) n += 1;
        var id = 'VX-' + n;
        var name = (args.displayName || '').trim() || id;
        var view = {
          instance_id: id, display_name: name, phase: 'stopped', desired_running: false,
          files_dir: '/home/an/Vandrelix/' + id, default_files_dir: '/home/an/Vandrelix', files_dir_unavailable: false, last_error: null
        };
        instances.push(view);
        return copy(view);
      },
      rename_runtime_instance: function (args) {
        var view = find(args.instanceId);
        view.display_name = args.displayName.trim();
        return copy(view);
      },
      start_runtime_instance: function (args) { return move(args.instanceId, 'starting', 'running'); },
      restart_runtime_instance: function (args) { return move(args.instanceId, 'starting', 'running'); },
      stop_runtime_instance: function (args) { return move(args.instanceId, 'stopping', 'stopped'); },
      open_runtime_instance: function (args) {
        if (find(args.instanceId).phase !== 'running') move(args.instanceId, 'starting', 'running');
        return null;
      },
      delete_runtime_instance: function (args) {
        find(args.instanceId);
        instances = instances.filter(function (v) { return v.instance_id !== args.instanceId; });
        return null;
      },
      open_instance_files_dir: function (args) { find(args.instanceId); return null; },
      check_runtime_update_status: function () {
        return Object.assign({}, spec.offer || { kind: 'current', display_version: version, release_notes: '', notice: '' },
          { current_version: version });
      },
      apply_runtime_update: function () {
        return download(4, function () {
          version = spec.offer.display_version;
          return { base_version: '1.0.0', patch_version: 1, display_version: version };
        });
      },
      download_full_update_package: function () { return download(4, function () { return spec.offer.display_version; }); },
      install_full_update: function () { return new Promise(function () {}); }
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
      if (agent && agent[command] && !Object.prototype.hasOwnProperty.call(explicit, command)) {
        return new Promise(function (resolve, reject) {
          setTimeout(function () {
            try { resolve(agent[command](args || {})); } catch (error) { reject(error); }
          }, 30);
        });
      }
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
  var agent = config.agent ? makeAgent(config.agent) : null;
  Object.defineProperty(window, '__VANDRELIX__', { value: Object.freeze(api) });
  window.__fakeBridge = control;
})();
