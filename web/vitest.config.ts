import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config';

// Unit tests of the page's pure routines: no DOM, no bridge, plain Node; the build's own settings apply.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ['src/**/*.test.ts'],
      environment: 'node',
      reporters: ['default'],
    },
  }),
);
