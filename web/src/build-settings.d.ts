// Values the build fills in (see vite.config.ts).
declare const __NUVRA_CUSTOMER_WEBSITE__: string;
