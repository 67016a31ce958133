// Presentation documents: what the model writes, their checks, the editable source, the staged
// pipeline and the measurement of slides in the browser.

export * from './types';
export * from './prompts';
export * from './layout';
export * from './document';
export * from './pipeline';
export * from './measure';
