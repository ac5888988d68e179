import { defineConfig } from 'vite';

// The update server's host, the same build setting as the native side's; the page opens its site
// and shows its news pictures.
const serverHost = process.env.NORVA_SERVER_HOST || 'updates.norva7316.com';

export default defineConfig({
  base: './',
  define: {
    __SITE_BASE__: JSON.stringify(`https://${serverHost}/`),
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  // The development server's dependency scan reads the same JSX settings.
  optimizeDeps: {
    rolldownOptions: { transform: { jsx: { runtime: 'automatic', importSource: 'preact' } } },
  },
  server: { port: 1522, strictPort: true },
  preview: { port: 1523, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari15',
    cssTarget: 'safari15',
    // Pictures stay files (the content policy allows data: URLs, but the shell embeds each file).
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    // Limits that only a hang reaches: a busy machine may take many times longer than an idle one,
    // and a test never fails for being slow. (Playwright's own waits get theirs in e2e/chromium.js.)
    testTimeout: 300_000,
    hookTimeout: 300_000,
    expect: { poll: { timeout: 120_000 } },
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.{js,jsx}'],
          environment: 'node',
          env: { TZ: 'UTC' },
          sequence: { groupOrder: 0 },
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['e2e/**/*.test.js'],
          environment: 'node',
          globalSetup: ['e2e/global-setup.js'],
          // One Chromium per test file; a few files at a time.
          maxWorkers: 3,
          sequence: { groupOrder: 1 },
        },
      },
    ],
    reporters: ['default', './e2e/summary-reporter.js'],
  },
});
