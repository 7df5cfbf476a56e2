// Stands in for the web console until its real files are built into ui/dist.
window.__VANDRELIX__.invoke('desktop_platform', {}).then(
  (platform) => { document.getElementById('platform').textContent = platform; },
  () => {});
