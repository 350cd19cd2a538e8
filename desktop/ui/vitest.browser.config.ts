import { defineConfig } from 'vitest/config';

// Browser tests: Debian's Chromium against the built page and the real simulated core, one file at a time.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.spec.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
