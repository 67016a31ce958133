import { defineConfig } from 'vite';

// JSX goes through esbuild's automatic runtime; the page is served under a policy that
// allows only same-origin scripts, so the build must emit no inline script and no eval.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
