// Test page script: proves that the page's own script runs under the policy and that the bridge
// exists when it starts.
window.pageScriptRan = true;
window.bridgeAtStart = typeof window.__NUVELA__ === 'object';
window.policyViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.policyViolations.push(e.violatedDirective));
document.getElementById('status').textContent = 'ready';
