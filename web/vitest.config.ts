import { defineConfig } from 'vitest/config';

// Unit tests of the page's pure routines: no DOM, no bridge, plain Node.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    reporters: ['default'],
  },
});
