import { defineConfig } from 'vitest/config';

// Browser tests: Debian's Chromium against the built page and the real simulated core; each file has
// its own browser, core and page server, so files may run side by side.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
