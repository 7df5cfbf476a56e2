// Subscribes to the test event as soon as the page starts, like the console does.
window.received = [];
window.violations = [];
document.addEventListener('securitypolicyviolation', function (event) {
  window.violations.push({ directive: event.violatedDirective, policy: event.originalPolicy });
});
window.externalRan = true;
window.__VANDRELIX__.listen('test-event', function (event) { window.received.push(event.payload); }).then(
  function () { window.listening = true; },
  function (error) { window.listenError = String(error); });
