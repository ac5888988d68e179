// Closes every test run with one plain line: "ui: N passed, N failed" (", N skipped" when any).

export default class SummaryReporter {
  onTestRunEnd(testModules, unhandledErrors, reason) {
    const count = { passed: 0, failed: 0, skipped: 0 };
    for (const module of testModules) {
      for (const test of module.children.allTests()) {
        const state = test.result().state;
        if (state === 'passed') count.passed++;
        else if (state === 'failed') count.failed++;
        else count.skipped++;
      }
      // A file that failed to load has no tests to count; it still fails the run.
      if (module.state() === 'failed' && ![...module.children.allTests()].some((t) => t.result().state === 'failed')) {
        count.failed++;
      }
    }
    count.failed += unhandledErrors.length;
    // A run that failed before any test could (a set-up error, a missing browser) counts as one.
    if (reason === 'failed' && count.failed === 0) count.failed = 1;
    const skipped = count.skipped > 0 ? `, ${count.skipped} skipped` : '';
    process.stdout.write(`\nui: ${count.passed} passed, ${count.failed} failed${skipped}\n`);
  }
}
