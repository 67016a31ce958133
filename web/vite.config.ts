import { defineConfig } from 'vite';

// The build runs under Node; only its environment is read here.
declare const process: { env: Record<string, string | undefined> };

// JSX goes through esbuild's automatic runtime; the page is served under a policy that
// allows only same-origin scripts, so the build must emit no inline script and no eval.
// The customer website is a build setting (NUVRA_CUSTOMER_WEBSITE, passed by the build); the page checks it
// before opening the console.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  define: {
    __NUVRA_CUSTOMER_WEBSITE__: JSON.stringify(process.env.NUVRA_CUSTOMER_WEBSITE ?? 'https://www.nuvra.example/'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
